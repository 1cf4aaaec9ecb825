// The program's entry: everything happens in the start-up (startup/run.hpp).
#include "startup/run.hpp"

int main() { quorvel::startup::run(); }
