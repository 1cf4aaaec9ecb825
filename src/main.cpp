// The program's entry: everything happens in the start-up (quorvel/run.h).
#include "quorvel/run.h"

int main() { quorvel::run(); }
