import { ensureSyntaxTree } from "@codemirror/language";
import type { EditorState } from "@codemirror/state";

/**
 * The state with its whole syntax tree. A new state parses only for a short time; the rest
 * comes from the view's background parse, which a state alone never gets. The parsed tree
 * reaches `syntaxTree(state)` with the next transaction.
 */
export function parsed(state: EditorState): EditorState {
  if (ensureSyntaxTree(state, state.doc.length, 10_000) === null) throw new Error("the document did not parse in time");
  return state.update({}).state;
}
