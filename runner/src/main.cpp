#include "cli/entry.h"

int main(int argc, char** argv) { return korvel::cli::korvel_main(argc, argv); }
