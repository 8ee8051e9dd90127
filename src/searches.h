// The searches over what the stages found: the directories equal as a
// whole, the sets of directories that hold copies of the same files, and the
// groups of equal files and directories, as the report lists them.
#pragma once

#include "findings.h"
#include "stages.h"

// Nothing below a directory with an equal twin is reported again, and the
// files a common-files finding lists are not listed again as equal files.
Results search_findings(const Index& index, const Full_stage& full);
