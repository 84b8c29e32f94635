#include "web/service.h"

int main(int argc, char** argv) { return mq::web::runMain(argc, argv); }
