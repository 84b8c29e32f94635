#pragma once
// Upload storage: pictures and videos that visitors, API clients and plugin
// scripts attach end up under the upload directory as
//   <upload dir>/<YYYYMMDD>/<16 hex digits><ext>
// (YYYYMMDD = today's date in UTC; day folders are made on demand, 0755),
// and every save returns the public URL "/uploads/YYYYMMDD/<name>" that
// callers store. Pictures are always normalised to lossless WebP (".webp");
// videos keep their lower-cased extension and are streamed to disk without
// being held in memory. Nothing is written before the size, extension and
// decoding checks have passed. Any number of threads may save at once.
#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace mq::media {

inline constexpr int64_t kMaxImageBytes = 10485760;  // 10 MiB, inclusive
inline constexpr int64_t kMaxVideoBytes = 73400320;  // 70 MiB, inclusive

enum class MediaKind { Image, Video };

// The check a form part passes before anything is stored, for a form that
// refuses early: the lower-cased extension must be one the kind accepts
// ("不支持的图片格式: <ext>" / "不支持的视频格式: <ext>"), then the declared
// size must be within the kind's limit ("单张图片不能超过 10MB" /
// "单个视频不能超过 70MB"). Nothing when the part passes.
std::optional<std::string> checkUpload(MediaKind kind, std::string_view filename, int64_t declaredSize);

// Whether an error of a Save function is the uploader's doing (size,
// format, a picture that does not decode) rather than a failure of the
// server (disk, encoder, reading the request's temporary file). Only the
// uploader's errors may be shown; the others carry paths and belong in the
// log.
bool isUploaderError(const Error& e);

// Whether `url` names a stored upload of the kind: the form
// "/uploads/<YYYYMMDD>/<16 hex digits><ext>" with an extension the kind
// accepts (lower case), and a regular file at that place in the upload
// directory.
bool isStoredUpload(std::string_view url, MediaKind kind);

// The directory files are stored under. Defaults to config().UploadDir;
// setUploadDir overrides it for the whole process ("" restores the default).
std::string uploadDir();
void setUploadDir(std::string dir);

// The extension of a file name: from its last "." to the end, provided no
// "/" follows that "."; otherwise empty. Case is kept.
std::string fileExtension(std::string_view name);

// A picture from an uploaded form part. Errors, in this order:
// "单张图片不能超过 10MB" (declared size, or more content than that),
// "不支持的图片格式: <ext>" (lower-cased; may be empty), a read error,
// "图片解码失败: …", an encoder error, a file-system error.
Result<std::string> SaveImage(const std::string& filename, int64_t declaredSize, std::istream& content);

// A video from an uploaded form part, streamed to disk in chunks. Errors:
// "单个视频不能超过 70MB", "不支持的视频格式: <ext>", a read or file-system
// error (a failed copy leaves no partial file). The content is not inspected.
Result<std::string> SaveVideo(const std::string& filename, int64_t declaredSize, std::istream& content);

// A picture given as bytes: the size check, then normalisation and storage.
Result<std::string> SaveImageBytes(std::string_view bytes);

// A video given as bytes, `filename` supplying the extension.
Result<std::string> SaveVideoBytes(std::string_view bytes, const std::string& filename);

// Deletes the file behind a stored URL, silently. Only URLs beginning with
// "/uploads/" are considered; a relative path that is empty, absolute, or
// contains "..", "/.", a backslash or a NUL byte is ignored, so nothing
// outside the upload directory (nor the directory itself, nor any folder)
// can be removed. Missing files and permission errors are ignored.
void RemoveUpload(const std::string& url);

// Writes `bytes` to a new file (mode 0644) in today's folder named
// RandomHex(8) + ext and returns its URL.
Result<std::string> writeToUpload(std::string_view bytes, const std::string& ext);

// Copies `in` to a new file (mode 0666 before the umask) in today's folder
// named RandomHex(8) + ext, in fixed-size chunks, and returns its URL. With
// maxBytes ≥ 0, a stream longer than that fails with `tooLarge`. On any
// failure the partial file is removed.
Result<std::string> saveStream(std::istream& in, const std::string& ext, int64_t maxBytes = -1,
                               const std::string& tooLarge = "");

}  // namespace mq::media
