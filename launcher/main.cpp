/*
 * Hands the arguments to run_main and returns its exit code.
 */
#include "app/main.h"

int main(int argc, char** argv) { return velko::run_main(argc, argv); }
