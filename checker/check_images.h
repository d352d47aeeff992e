// quorvel-check --images: images with no hash table, each read once from its
// start to its end for its whole digests, and judged against the DATs; then
// what the images make of whole games.
#pragma once

#include "check_hash_table.h"
#include "check_options.h"

namespace checker {

// Every image in operand order, each given its turn whatever befell the
// ones before (but an interrupt): its digest lines, where asked, and its
// verdict; then a line for each game that any image matched a file of.
check_outcome check_images(const check_options& options);

}  // namespace checker
