// What tests outside the module read of a kept refusal.

export { noteOf as noteOfForTests } from "./refusal";
