#include "main/start_svc.h"

int main(int argc, char** argv) { return main_pkg::Main(argc, argv); }
