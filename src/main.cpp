#include "lib/shell/lifecycle.h"

int main() {
  return quillory::shell::run();
}
