// Builds without a zip library (Windows'): a zipped or gzipped DAT is
// refused with the way out.
#include "dat_parts.h"

namespace dat {

bool reads_zipped_dats()
{
    return false;
}

bool read_zip(dat_input& /*input*/, dat_builder& builder)
{
    return fail(builder, 0,
                "the DAT is zipped, and this build reads no zip: unzip it first and give the .dat");
}

bool read_gzip(dat_input& /*input*/, dat_builder& builder)
{
    return fail(builder, 0,
                "the DAT is gzipped, and this build reads no gzip: decompress it first and give "
                "the .dat");
}

}  // namespace dat
