// The program's entry: everything happens in the start-up (startup/run.hpp).
#include "base/allocation.hpp"
#include "startup/run.hpp"

int main() {
  base::keep_freed_memory();
  quorvel::startup::run();
}
