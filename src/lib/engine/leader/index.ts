// The leader of a shelf: the one tab (or process) that sends its changes, reads its log and keeps
// its socket. `Leader` for a shelf of the service, `LocalLeader` for one kept on this device.

export { Leader, type ServiceLeaderOptions } from "./leader";
export { LocalLeader } from "./local";
export { STALE_TRIES, type LeaderOptions } from "./frame";
export { sendWait, UNWATCHED_MAX_MS, UNWATCHED_PAUSE_MS } from "./sendWait";
export { WireLetGo, type AppFrame, type LeaderPorts, type LeaderStatus } from "./status";
export { alwaysPresent, pagePresence, type Presence, type PresenceHandlers } from "./presence";
export { systemClock, type Clock } from "./clock";
export { globalSocket, readFrame, type LeaderSocket, type SocketFactory, type SocketFrame } from "./socket";
