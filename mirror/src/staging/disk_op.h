#pragma once

// One step of the page's plan for a shelf folder, and its answer. Every folder and file is named
// twice: by its id, as the page's last scan reported it, and by the place the page expects it at,
// so a step whose target moved or changed since is refused instead of reaching another entry.

#include <optional>
#include <string>
#include <variant>

#include "sys/win_error.h"

namespace tg::mirror::staging {

// Where an entry stands: its folder ("@root", "@trash" or a folder id) and its name there.
struct Place {
  std::string parent;
  std::string name;
  friend bool operator==(const Place&, const Place&) = default;
};

struct Mkdir {
  std::string folder;
  Place at;
};
struct Movedir {
  std::string folder;
  std::string dir;
  Place from;
  Place to;
};
struct Rmdir {
  std::string folder;
  std::string dir;
  Place at;
  bool forget = false;
};
struct Create {
  std::string note;
  Place at;
  std::string text;
};
struct Write {
  std::string note;
  std::string file;
  Place at;
  std::string expect;
  std::string text;
};
struct Move {
  std::string note;
  std::string file;
  Place from;
  Place to;
  std::string expect;
};
struct Remove {
  std::string note;
  std::string file;
  Place at;
  std::string expect;
  bool forget = false;
};

// In declaration order: mkdir, movedir, rmdir, create, write, move, remove.
using DiskOp = std::variant<Mkdir, Movedir, Rmdir, Create, Write, Move, Remove>;

using sys::DiskRefusal;

// A file moved into the staging folder instead of being overwritten or deleted.
struct Displaced {
  std::string name;       // its staged name
  std::string note;       // the note id of the step that moved it
  std::string file_name;  // the file-name field of the staged name
  std::optional<std::string> text;
  bool matches = false;
  bool large = false;
  friend bool operator==(const Displaced&, const Displaced&) = default;
};

struct Done {
  std::optional<std::string> dir;
  std::optional<std::string> file;
  std::optional<Displaced> displaced;
};
struct Refused {
  DiskRefusal reason = DiskRefusal::failed;
  std::optional<Displaced> displaced;
};
using ExecuteAnswer = std::variant<Done, Refused>;

}  // namespace tg::mirror::staging
