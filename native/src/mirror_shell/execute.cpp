/*
 * Carries one disk operation from JSON text to the folder that applies it, and the result back to
 * JSON text. execute_disk_op runs the steps in order, and write_execute_answer builds the reply by
 * appending to a single string, so the helpers depend on what has been written before them.
 */
#include "mirror_shell/execute.h"

#include <cstdio>

#include "mirror_shell/disk_op_reader.h"
#include "staging/shelf_folder.h"

namespace tg::mirror_shell {
namespace {

using mirror::staging::Displaced;
using mirror::staging::Done;
using mirror::staging::Refused;

// Begins with a comma, so it can only follow a member already written: "dir" with "a" appends
// ,"dir":"a".
void put_member(std::string& out, std::string_view name, std::string_view text) {
  out += ',';
  put_json_string(out, name);
  out += ':';
  put_json_string(out, text);
}

// The name is written by hand because put_member's comma would be wrong right after the brace. A
// missing text becomes null here, whereas a missing `displaced` is left out by the caller.
void put_displaced(std::string& out, const Displaced& displaced) {
  out += ",\"displaced\":{\"name\":";
  put_json_string(out, displaced.name);
  put_member(out, "note", displaced.note);
  put_member(out, "fileName", displaced.file_name);
  out += ",\"text\":";
  if (displaced.text) {
    put_json_string(out, *displaced.text);
  } else {
    out += "null";
  }
  out += displaced.matches ? ",\"matches\":true" : ",\"matches\":false";
  out += displaced.large ? ",\"large\":true}" : ",\"large\":false}";
}

}  // namespace

// A JSON string with the standard escapes: the two-character forms where JSON has them, other
// control characters as \u00XX; everything else as it is.
void put_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Where char is signed, bytes from 0x80 up are negative; without the cast, the bytes of a
        // UTF-8 letter would be taken for control characters.
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

std::string write_execute_answer(const mirror::staging::ExecuteAnswer& answer) {
  std::string out;
  out.reserve(128);
  if (const auto* done = std::get_if<Done>(&answer)) {
    out += "{\"status\":\"done\"";
    if (done->dir) put_member(out, "dir", *done->dir);
    if (done->file) put_member(out, "file", *done->file);
    if (done->displaced) put_displaced(out, *done->displaced);
  } else {
    const auto& refused = std::get<Refused>(answer);
    out += "{\"status\":\"refused\"";
    put_member(out, "reason", mirror::sys::refusal_word(refused.reason));
    if (refused.displaced) put_displaced(out, *refused.displaced);
  }
  out += '}';
  return out;
}

Result<std::string> execute_disk_op(const MirrorState& state, std::string_view folder,
                                    std::string_view body) {
  Result<mirror::staging::DiskOp> op = parse_disk_op(body);
  if (!op) return Error{"not a disk operation: " + op.error()};
  // Looked up after the parse, so a bad body is reported even when the folder is not open. The
  // shared pointer keeps the folder alive until apply returns.
  Result<std::shared_ptr<mirror::staging::ShelfFolder>> shelf = state.shelf_folder(folder);
  if (!shelf) return Error{shelf.error()};
  return write_execute_answer((*shelf)->apply(*op));
}

}  // namespace tg::mirror_shell
