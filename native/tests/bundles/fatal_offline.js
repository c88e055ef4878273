// One array grown without end: V8 ends the process itself ("invalid size") once the array's
// backing store would pass its longest length, before the heap's ceiling is reached.
const grown = [];
for (;;) grown.push(grown.length);
