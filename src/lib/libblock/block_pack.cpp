// Pack transport negotiation between an input and an output device.
#define LOG_TAG "block2"

#include "libblock/bd.h"
#include "liblog/log2.h"
#include "libpal/os/os_assert.h"

namespace {

// The image's facts, or false when the driver refuses.
bool info_of(bd_dev* dev, bd_pack_info* info) {
  *info = bd_pack_info{};
  if (bd_get_pack_info(dev, info) >= 0) return true;
  LOG_ERR("bd_get_pack_info [%s] failed: %s\n", dev->path, bd_get_last_error(dev));
  return false;
}

// A new image takes the packer, sector size and block length of the copy.
bool give_info(bd_dev* out, int32_t pack_type, int32_t sector_size, int32_t block_len) {
  const bd_pack_info info{1, pack_type, sector_size, block_len};
  if (bd_set_pack_info(out, &info) >= 0) return true;
  LOG_ERR("bd_set_pack_info [%s] failed: %s\n", out->path, bd_get_last_error(out));
  return false;
}

// The decision for two zqz images; -1 when a control call fails.
int both_images(bd_dev* input, bd_dev* output, int32_t a, bd_pack_param* param) {
  bd_pack_info in{}, out{};
  if (!info_of(input, &in) || !info_of(output, &out)) return -1;
  if (out.is_new) {
    // An input without blocks has no block length to hand on.
    const int32_t len = in.block_len > 0 ? in.block_len : param->block_len;
    if (!give_info(output, a, param->sector_size, len)) return -1;
    param->enabled = in.block_len > 0;
    param->block_len = len;
    return 0;
  }
  // Records of another length or for other sectors would be stored as if
  // they were the output's own, and the copy would fail partway or leave a
  // broken image: every fact must agree.
  param->enabled = a == out.pack_type && in.block_len == out.block_len && in.sector_size == out.sector_size;
  param->block_len = out.block_len;
  return 0;
}

}  // namespace

int bd_set_best_pack_mode(bd_dev* input, bd_dev* output, bd_pack_param* param) {
  CHK_ASSERT(input && output && param, -1);
  const int a = bd_get_pack_type(input);
  const int b = bd_get_pack_type(output);
  if (a < 0 || b < 0) return -1;
  const bool in_zqz = bd_is_packed_image(input), out_zqz = bd_is_packed_image(output);
  if (!in_zqz && !out_zqz) {
    param->enabled = a != 0 && a == b;
  } else if (in_zqz && !out_zqz) {
    bd_pack_info in{};
    if (!info_of(input, &in)) return -1;
    // An empty image has no block length: the copy keeps its own.
    param->enabled = b != 0 && b == in.pack_type && in.block_len > 0;
    if (in.block_len > 0) param->block_len = in.block_len;
  } else if (!in_zqz) {
    bd_pack_info out{};
    if (!info_of(output, &out)) return -1;
    if (out.is_new) {
      param->enabled = a != 0;
      const int32_t type = a != 0 ? a : out.pack_type;
      if (!give_info(output, type, param->sector_size, param->block_len)) return -1;
    } else {
      param->enabled = a != 0 && a == out.pack_type;
      param->block_len = out.block_len;
    }
  } else if (both_images(input, output, a, param) != 0) {
    return -1;
  }
  // Packed records pass by the sector cipher: an encrypted device moves only
  // plain data, enciphered or deciphered on its way.
  if (input->cipher != nullptr || output->cipher != nullptr) param->enabled = 0;
  LOG_DBG("pack mode enabled=%d block_len=%d sector_size=%d\n", param->enabled, param->block_len,
          param->sector_size);
  input->readz_on = static_cast<uint8_t>(param->enabled != 0);
  output->writez_on = static_cast<uint8_t>(param->enabled != 0);
  return 0;
}

void bd_clear_pack_mode(bd_dev* input, bd_dev* output) {
  if (input) input->readz_on = 0;
  if (output) output->writez_on = 0;
}

int bd_set_new_output_pack_info(bd_dev* output, int32_t sector_size, int32_t write_len) {
  CHK_ASSERT(output, -1);
  if (!bd_is_packed_image(output)) return 0;
  bd_pack_info out{};
  if (!info_of(output, &out)) return -1;
  if (!out.is_new) return 0;
  return give_info(output, out.pack_type, sector_size, write_len) ? 0 : -1;
}
