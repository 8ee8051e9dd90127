#include "name_set.h"

native_string join_strings(const Name_set& strings, const native_string& separator) {
  native_string joined;
  for (const native_string& element : strings) {
    joined += element;
    joined += separator;
  }
  return joined;
}
