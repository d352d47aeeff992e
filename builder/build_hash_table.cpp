#include "build_hash_table.h"

#include "block_table.h"
#include "console.h"
#include "image.h"
#include "interrupts.h"
#include "output_file.h"
#include "records.h"
#include "sha1.h"

#include <cinttypes>
#include <cstdint>

namespace {

bool report_interrupt(const char* output_name)
{
    report_error("Interrupted; %s was left as it was", output_name);
    return false;
}

}  // namespace

bool build_hash_table(const hash_table_files& files)
{
    block_table table;
    if (!open_block_table(files.table, table)) {
        report_error("Please check your %s file!", files.table);
        return false;
    }
    print_table_size(table.size, table.record_count);

    image_reader image;
    if (!open_image(files.image, image))
        return false;
    print_open_iso();
    // Shown now rather than at the end of a long run; a console that can't be
    // written fails the run before any work, since what it printed was lost.
    if (!flush_console())
        return false;

    output_file output;
    if (!create_output_file(files.output, output))
        return false;

    const auto record_count = static_cast<std::uint64_t>(table.record_count);
    for (std::uint64_t index = 0; index < record_count; ++index) {
        if (interrupt_requested())
            return report_interrupt(files.output);
        block_entry entry{};
        if (!read_block_entry(table, index, entry))
            return false;
        const std::uint8_t* block = read_block(image, index, entry, records_from(table, index));
        if (block == nullptr)
            return false;
        block_digest entry_hash{};
        if (!compute_sha1(block, block_length(entry), entry_hash)) {
            report_error("SHA-1 failed for record %" PRIu64, index);
            return false;
        }
        if (!append_hash_record(output, lay_out_hash_record(entry, entry_hash)))
            return false;
    }

    if (!finish_output_file(output))
        return false;
    // Syncing can take a while; an interrupt up to the rename still counts.
    if (interrupt_requested())
        return report_interrupt(files.output);
    return replace_with_output_file(output);
}
