#pragma once
// Reading zip archives that strangers upload (theme and plugin packages),
// and unpacking them into one folder without ever writing outside it.
//
// Entry names are cleaned lexically before use: "." steps and empty steps
// go, ".." steps remove the step before them. A name that is absolute, that
// climbs above the folder, or that holds a backslash or a control character
// is refused — the whole extraction fails rather than skipping the entry.
// Only regular files and folders are unpacked; an entry marked as a
// symbolic link or any other special file fails the extraction. Nothing
// the archive says is trusted for sizes: the bytes actually inflated are
// counted against the caps while they are written.
//
// Limits (Limits below): entries per archive, bytes per entry and bytes in
// total, all checked against the declared sizes first (so an oversized
// archive fails before anything is written) and against what is really
// inflated. The caller unpacks into a fresh folder of its own and removes
// it on failure; files are created with O_EXCL | O_NOFOLLOW so that two
// entries naming one file, or a path leading through a file, fail too.
//
// Threading: an Archive is used by one thread at a time; distinct Archives
// are independent.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mq::unzip {

enum class Problem {
  NotZip,         // not a readable zip archive
  Corrupt,        // an entry cannot be inflated (bad data, bad checksum)
  UnsafeName,     // an entry name that would leave the folder
  NotRegular,     // a symbolic link or another special file
  EntryTooLarge,  // one entry inflates past Limits::maxEntryBytes
  TotalTooLarge,  // all entries together inflate past Limits::maxTotalBytes
  TooManyEntries, // more than Limits::maxEntries entries
  Io,             // writing to the folder failed (the server's fault)
};

struct Failure {
  Problem problem = Problem::NotZip;
  std::string entry;   // the entry concerned, as named in the archive ("" for none)
  std::string detail;  // for the log: library or system text
};

template <class T>
using Result = std::expected<T, Failure>;

struct Limits {
  size_t maxEntries = 1000;
  uint64_t maxEntryBytes = 50ull << 20;
  uint64_t maxTotalBytes = 100ull << 20;
};

// The relative path an entry name stands for inside the target folder
// ("" for the folder itself, e.g. "./"); nullopt when the name is absolute,
// climbs above the folder, or holds a backslash or a control character.
// "a/./b//c" → "a/b/c", "a/../b" → "b", "../x", "/x", "a/../../x" → nullopt.
std::optional<std::string> confinedPath(std::string_view name);

// The last element of a slash-separated path ("a/b/" → "b", "" → "").
std::string_view lastElement(std::string_view path);

class Archive {
 public:
  // Opens the archive at `path`, or the archive held in `bytes` (which must
  // outlive the Archive). Problem::NotZip when it is not one.
  static Result<Archive> openFile(const std::filesystem::path& path);
  static Result<Archive> openMemory(std::string_view bytes);

  Archive(Archive&&) noexcept;
  Archive& operator=(Archive&&) noexcept;
  ~Archive();

  size_t entryCount() const;
  // The name of entry `index` as stored ("" when unreadable).
  std::string name(size_t index) const;
  // The first entry whose last path element is `base`.
  std::optional<size_t> findByLastElement(std::string_view base) const;
  // The first `maxBytes` bytes of entry `index` (less when it is shorter).
  Result<std::string> readPrefix(size_t index, uint64_t maxBytes) const;

  // Unpacks every entry into `dir`, an existing folder (see the header
  // comment for the rules and limits). On failure the folder may hold part
  // of the archive: the caller removes it.
  //
  // With `root` (a cleaned path as confinedPath returns it), only the
  // entries inside that folder of the archive are unpacked, relative to it:
  // root "pkg" writes "pkg/a/b.txt" as "a/b.txt" and leaves "other.txt"
  // out. Every entry name is still judged (an unsafe name anywhere fails
  // the whole extraction); the size caps count the unpacked entries only.
  Result<void> extractTo(const std::filesystem::path& dir, const Limits& limits,
                         std::string_view root = {}) const;

  // Installs the archive as the folder `target`: unpacks it (as extractTo)
  // into a fresh hidden folder beside the target (".incoming-<hex>"), then
  // renames that into place, replacing an existing target whole. On any
  // failure the target is as it was and the hidden folder is gone. The
  // caller serialises installs into one parent folder.
  Result<void> installAs(const std::filesystem::path& target, const Limits& limits,
                         std::string_view root = {}) const;

 private:
  struct Impl;
  explicit Archive(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mq::unzip
