#include "web/app.h"

int main(int argc, char** argv) { return mq::web::runService(argc, argv); }
