// Why a library refused an image, read from its backtrace as libyal prints
// it: one step a line, "function: what failed.", the innermost first.
#include <gtest/gtest.h>

#include <string>

#include "libblock/bd_smif.h"

namespace {

struct cause_case {
  const char* name;
  const char* trace;
  const char* said;
};

const cause_case kCases[] = {
    // The innermost step names the part it read.
    {"InnermostNamesThePart",
     "libvhdi_region_table_read_data: mismatch in checksum ( 0x12345678 != 0x9abcdef0 ).\n"
     "libvhdi_region_table_read_file_io_handle: unable to read region table data.\n"
     "libvhdi_file_open: unable to open file: d.vhdx.\n",
     "the library does not read the image's region table (mismatch in checksum ( 0x12345678 != 0x9abcdef0 "
     "))"},
    // The words are the innermost step's, the part the first one outward
    // that names one.
    {"WordsInnermostPartOutward",
     "libbfio_handle_read_buffer: unable to read buffer.\n"
     "libqcow_file_header_read_file_io_handle: unable to read file header data.\n"
     "libqcow_level1_table_read: unable to read level 1 table.\n"
     "libqcow_file_open: unable to open file: q.qcow2.",
     "the library does not read the image's header (unable to read buffer)"},
    {"CarriageReturns",
     "libvhdi_file_footer_read_data: unsupported format version: 0x01010000.\r\n"
     "libvhdi_file_open: unable to open file: d.vhd.\r\n",
     "the library does not read the image's footer (unsupported format version: 0x01010000)"},
    // No step names a part: its words alone.
    {"NoPartNamed", "libqcow_file_open: unable to open file: q.qcow2.",
     "the library cannot open the image (unable to open file: q.qcow2)"},
    // Lines that are no step are passed over.
    {"LinesThatAreNoStep", "\n\nno step here\nlibvhdi_dynamic_disk_header_read_data: invalid block size.\n",
     "the library does not read the image's dynamic header (invalid block size)"},
    {"Empty", "", "the library cannot open the image, and does not say why"},
    {"NoStepAtAll", "no step\nat all\n", "the library cannot open the image, and does not say why"},
};

class SmifCause : public testing::TestWithParam<cause_case> {};

TEST_P(SmifCause, NamesThePartTheLibraryFailedToRead) {
  EXPECT_EQ(smif_open_cause(GetParam().trace), GetParam().said);
}

INSTANTIATE_TEST_SUITE_P(Traces, SmifCause, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<cause_case>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
