// The first shelf the device makes for a person with no account, and the note it opens on.

export const FIRST_SHELF_NAME = "My Shelf";
export const FIRST_NOTE_TITLE = "Start here";

/// The welcome note's words: paragraphs apart by blank lines, ending with a line break.
export const WELCOME_TEXT = [
  "Welcome to your shelf.",
  "Everything here is a plain markdown note. This one is too: edit it, rename it, or trash it.",
  "This shelf lives on this device. There is no account to make and nothing is sent anywhere: what you write stays here.",
  "A few things worth knowing:",
  [
    "- **New note** starts a note. It only becomes real once you write something in it.",
    "- Folders hold notes. A **library** is a folder with properties and views: a table, cards, a board, a timeline, a calendar, a chart.",
    "- Link notes by typing `[[` and picking one. Renaming a note never breaks a link.",
    "- Download any folder as a zip of markdown files whenever you like.",
    "- Sign in when you want a shelf on your other devices too.",
  ].join("\n"),
].join("\n\n") + "\n";
