// Names of the error numbers (verrno) that the network layer and the TLS
// wrapper report; their texts are those of verr2str.
#pragma once

#include <cstdint>

enum : int32_t {
  VERR_TRY_AGAIN = -52,      // "Retry the operation.": the peer closed during the TLS handshake
  VERR_OP_CANCELLED = -70,   // a stop request or the abort record
  VERR_NET_RESET = -452,     // the peer had closed the connection
  VERR_CONN_REFUSED = -461,  // "Connection refused."
};
