// Where the committed samples are, found from the benchmark's own path.
#pragma once
#include <string>

#include "tests/support/samples_dir.h"

inline std::string zavez_bench_samples_dir() { return zavez_samples_dir("ts_m2v.ts"); }
