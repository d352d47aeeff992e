// Builds without a zip library (Windows'): a zipped DAT is refused with the
// way out.
#include "dat_parts.h"

namespace dat {

bool reads_zipped_dats()
{
    return false;
}

bool unpack_zip(std::span<const std::uint8_t> /*bytes*/, std::uint64_t /*limit*/,
                std::vector<std::uint8_t>& unpacked, std::string& member, std::string& what)
{
    unpacked.clear();
    member.clear();
    what = "the DAT is zipped, and this build reads no zip: unzip it first and give the .dat";
    return false;
}

}  // namespace dat
