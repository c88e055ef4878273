/*
 * Maps wire codes to methods and back with two switches that must stay in step. The codes are not
 * the enum's own values: filesWrite is 10 on the wire but 2 in the enum, so a cast cannot replace
 * either switch.
 */
#include "transport/mod/method.h"

namespace tg::transport {

std::optional<TransportMethod> method_from_code(std::uint64_t code) noexcept {
  switch (code) {
    case 0:
      return TransportMethod::ping;
    case 1:
      return TransportMethod::page;
    case 10:
      return TransportMethod::filesWrite;
    case 11:
      return TransportMethod::filesCommit;
    case 12:
      return TransportMethod::filesAbort;
    case 13:
      return TransportMethod::filesRead;
    case 20:
      return TransportMethod::mirrorScan;
    case 21:
      return TransportMethod::mirrorExecute;
    default:
      return std::nullopt;
  }
}

std::uint32_t method_code(TransportMethod method) noexcept {
  switch (method) {
    case TransportMethod::ping:
      return 0;
    case TransportMethod::page:
      return 1;
    case TransportMethod::filesWrite:
      return 10;
    case TransportMethod::filesCommit:
      return 11;
    case TransportMethod::filesAbort:
      return 12;
    case TransportMethod::filesRead:
      return 13;
    case TransportMethod::mirrorScan:
      return 20;
    case TransportMethod::mirrorExecute:
      return 21;
  }
  // Reached only by a value outside the enum. method_from_code knows no such code, so the result
  // never reads back as a method.
  return 0xFFFFFFFF;
}

}  // namespace tg::transport
