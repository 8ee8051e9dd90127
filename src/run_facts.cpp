/*
 * Keeps the counters in a local static, built once even when threads race.
 */
#include "run_facts.h"

Work_counters& work_counters() {
  static Work_counters counters;
  return counters;
}
