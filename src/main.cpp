// The main program's entry: everything happens in run_app.
#include "app/run_app.h"

int main(int argc, char** argv) { return bm::app::run_app(argc, argv); }
