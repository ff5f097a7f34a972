#pragma once
// How much of a large body's work a run lends to helper threads, from the
// cores the process may use and what the run knows of its body.
//
// A helper gains the run what it takes off the run's own thread while that
// thread has other work to do; it costs a hand-over (a wake-up, and data
// crossing to another core), and every thread at work past the cores takes
// its share of a core from the others, the run's own thread included, on
// which everything waits.
// - The SHA-256 goes to a helper from two cores on: it needs nothing from
//   the rest of the run, so it is hidden behind it for one hand-over (one
//   per MiB of a body read in blocks). It cannot be split: for a body whose
//   chunking is cheap (binary) it takes as long as the rest of the run, which
//   then ends when it does, so no other thread of the run may take its core.
// - A JSON body read in blocks has its values extracted and chunked on one
//   helper, in order, while the run reads and scans the next blocks: from two
//   cores on, as the hashing takes little of a JSON run. A body given whole is
//   scanned in one go, after which its values are all that is left: on a
//   helper they would only be waited for. From four cores on, the chunks of
//   those values go into the map and the value paths on a second helper,
//   in order, while the first extracts and chunks the next values: the two
//   halves take about as long as each other, and together longer than the
//   run's reading and scanning. A body given whole has them stored on a
//   helper from three cores on, while the run extracts the next; from four
//   cores on its values are chunked in slices by the run and the helpers
//   beside the storing's (the hashing's among them: it is over long before
//   the scan of the one block), as a value's chunks need nothing of the
//   others: only their storing keeps the values' order.
// - Split work (a whole text body's normal form in pieces, a text body's
//   stretches chunked apart) goes to the helpers beside the hashing's, one
//   core left for the run, which does the pieces no helper has started, or
//   has not finished when it comes to them, itself: more threads at work
//   than cores would take their share from the hashing and the run alike.
//   It pays only while other helpers work on the next pieces as the run
//   takes one, so it needs two of them, from four cores on; with one, the
//   pieces would still go one after the other, each with a hand-over more.
//   While the chunks the run has taken are past where the hashing has come,
//   it lends no stretch but chunks each itself (ShaFeeder::keeps_pace): it
//   ends with the hashing then, and a helper more would only take a share
//   of its core, as on a host whose other processes keep some of the
//   allowed cores busy.
// One core lends nothing.

#include <cstddef>

namespace dodidod::streaming_core::pipeline {

// What a run knows of its body when it decides.
struct BodyShape {
  bool json = false;   // JSON input: scanned, and its values chunked
  bool whole = false;  // handed over in one piece (bytes), not in blocks
};

struct ParallelPlan {
  bool hash = false;                    // the SHA-256 on a helper
  std::size_t normal_form_helpers = 0;  // helpers beside the run for a whole text body's normal form
  std::size_t stretch_helpers = 0;      // helpers chunking a text body's stretches; 0: the run chunks it
  bool values = false;                  // a JSON body's values extracted and chunked on a helper
  bool stored_values = false;           // their chunks stored (map, value paths) on a second helper
  std::size_t value_helpers = 0;        // helpers beside the run chunking a whole JSON body's values in slices

  bool operator==(const ParallelPlan&) const = default;
};

// Split work is lent only with this many helpers.
inline constexpr std::size_t kLeastSplitHelpers = 2;

ParallelPlan plan_parallel(unsigned cores, const BodyShape& body);

}  // namespace dodidod::streaming_core::pipeline
