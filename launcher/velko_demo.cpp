// The offline demo: the main window on simulated services, for trying the interface without
// an account, a key file or a network.
#include "app/demo_main.h"

int main(int argc, char** argv) { return velko::run_demo(argc, argv); }
