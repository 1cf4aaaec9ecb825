// The program's entry: everything happens in the start-up (quorvel/run.hpp).
#include "quorvel/run.hpp"

int main() { quorvel::run(); }
