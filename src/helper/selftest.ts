// The offline self-test bundle's entry. The engine's checks arrive with the engine; until
// then the run fails and says why, rather than passing with nothing tested.
throw new Error("the engine's offline self-test checks are not part of this build yet");
