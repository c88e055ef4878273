// A person's marks in the page: the marks writer's reducer, the ranked writes of bookmarks and
// pinned tabs, the recording of visits, settings and surfaces, and their readers.

export { marksReducer, planMarksWrite } from "./reducer";
export { currentMarks, highestRank, RANK_STEP, rankedIntent, SAVE_FAILED, writeRanked } from "./ranked";
export type { IntentAnswer, MarksWriter, RankedFamily, RankedIntent, RankedSubject, RankedWriteAnswer } from "./ranked";
export { attachPersonMarks, configureMarks, followMarks, markPersonOf, personMarksOf, settingsPerson } from "./people";
export type { PersonMarksPort } from "./people";
export { rankedOf, settingsOf, shelfMarks, surfaceOf } from "./readers";
export type { Settings } from "./readers";
export { configureMarkClock, forgetShelfMarks, rankedKey, rankedOwners, rankedWrite, recordMarkLocal, recordSetting, recordVisit, rememberSurface, surfaceShown } from "./record";
