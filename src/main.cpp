/*
 * Runs the migrate command when the first argument is exactly "migrate"; otherwise starts the web
 * service.
 */
#include <string_view>

#include "migrate/command.h"
#include "web/app.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "migrate") return mq::migrate::runCommand(argc, argv, mq::web::ensureDirs);
  return mq::web::runService(argc, argv);
}
