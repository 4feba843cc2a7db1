// The record output to a UDP collector, a kind of the logger's outputs
// (liblog/log_out.h): "udp://host[:port]" sends packets as they are,
// "udps://..." scrambles them. Registered by bsv_log_register.
#pragma once

struct log_out_kind;

const log_out_kind* bsv_udp_out_kind();
