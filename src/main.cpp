// The program's entry: hands the arguments after the program's own path, as
// native strings, to twinseek_main.
#include <vector>

#include "entry.h"

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
#else
int main(int argc, char** argv) {
#endif
  return twinseek_main(std::vector<native_string>(argv + 1, argv + argc));
}
