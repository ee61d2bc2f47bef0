#include "runner/runner.h"

int main(int argc, char** argv) { return tavelo::runRunner(argc, argv); }
