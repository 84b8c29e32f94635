/*
 * Builds a throwaway site for handler tests. `open` picks a backend, makes a random folder, opens
 * and migrates the database, then copies the process's services and points them at that folder and
 * database. It lets the caller adjust the copy, publishes it, and only then builds the router.
 * `serve` hands each request straight to that router, while `count` and `uploads` read back the
 * database and the upload folder. The destructor undoes the process-wide changes before deleting
 * the folder.
 */
#include "web/site_fixture.h"

#include <cstdlib>
#include <stdexcept>

#include "core/random.h"
#include "db/schema.h"
#include "media/upload.h"
#include "support/forms.h"
#include "tmpl/site.h"
#include "web/app.h"
#include "web/flood.h"
#include "web/plugin_seams.h"

namespace fs = std::filesystem;
using namespace mq;

namespace mqtest {

std::unique_ptr<InProcessSite> InProcessSite::open(const std::string& kind,
                                                   const std::function<void(web::Services&)>& adjust) {
  std::unique_ptr<InProcessSite> site(new InProcessSite());
  site->backend_ = Backend::make(kind);
  // Returning here, before any folder exists, leaves nothing on disk when the backend cannot serve
  // this kind.
  if (!site->backend_->usable()) return nullptr;
  const char* tmp = std::getenv("MQ_TEST_TMP");
  // An empty MQ_TEST_TMP counts as unset, and the random hex suffix keeps the folders of
  // concurrent runs apart.
  site->root = fs::path(tmp && *tmp ? tmp : fs::temp_directory_path().string()) / ("mqs_" + RandomHex(6));
  fs::create_directories(site->root / "uploads");
  auto db = kind == "sqlite" ? db::open("sqlite", (site->root / "site.db").string())
                             : db::open("mysql", site->backend_->dsn);
  if (!db) throw std::runtime_error("database: " + db.error().message());
  site->db = *db;
  if (auto m = db::Migrate(*site->db); !m) throw std::runtime_error("migrate: " + m.error().message());
  // Pages render from the embedded template set, built once per process.
  static const bool templates = [] {
    tmpl::SetTemplateDirsProvider([] { return plugin::EnabledTemplateDirs(); });
    tmpl::SetupTemplates();
    return true;
  }();
  (void)templates;

  media::setUploadDir((site->root / "uploads").string());
  // Starting from a copy of the process's services keeps every field not overwritten below as the
  // process has it.
  auto svc = std::make_shared<web::Services>(*web::Services::fromProcess());
  svc->installed = true;
  svc->database = site->db;
  svc->secret = std::string(64, 'a');
  svc->uploadDir = (site->root / "uploads").string();
  svc->dataDir = site->root.string();
  svc->config.DBType = kind;
  svc->config.SQLitePath = kind == "sqlite" ? (site->root / "site.db").string() : site->backend_->dsn;
  svc->config.MySQLDsn = kind == "sqlite" ? svc->config.SQLitePath : site->backend_->dsn;
  svc->config.DataDir = svc->dataDir;
  svc->config.UploadDir = svc->uploadDir;
  svc->config.Secret = svc->secret;
  svc->config.Installed = true;
  svc->hits = std::make_shared<web::MemoryHitStore>();  // each site counts from zero
  // adjust runs after every field is set, so it can override any of them, and before publishing,
  // so handlers never see the unadjusted services.
  if (adjust) adjust(*svc);
  site->services = svc;
  web::publishServices(svc);
  site->router_ = std::make_unique<http::Router>(web::buildMux());
  return site;
}

InProcessSite::~InProcessSite() {
  // Undoes open in reverse: the process's services are restored and the database and upload folder
  // unset before anything is released; the error_code overload keeps remove_all from throwing out
  // of a destructor.
  web::publishServices(web::Services::fromProcess());
  db::setCurrent(nullptr);
  media::setUploadDir("");
  router_.reset();
  db.reset();
  std::error_code ec;
  if (!root.empty()) fs::remove_all(root, ec);
}

http::Response InProcessSite::serve(http::Request req) {
  http::Response res;
  router_->serve(req, res);
  return res;
}

int64_t InProcessSite::count(const std::string& sql) {
  auto r = db->queryRow(sql);
  // A failed query and a query with no row both give -1.
  return r && *r ? (**r).getInt(0) : -1;
}

std::vector<std::string> InProcessSite::uploads() const { return filesUnder(root / "uploads"); }

}  // namespace mqtest
