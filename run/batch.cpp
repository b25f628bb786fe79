#include "run/phases.h"
#include "run/text.h"

namespace kestra {

void deriveClockTexts(RunState& state) {
    Text& line = state.lineText;
    // A line without a listed time is taken as listed at midnight.
    if (numericValue(field(line, ListingLine::time)) < 1) line = left(line, 33) + "  12:00a";
    state.dateText = field(line, ListingLine::date);
    state.timeText = field(line, ListingLine::time);
    state.meridiem = right(state.timeText, 1);
    if (state.meridiem == "p") {
        state.hourValue = static_cast<float>(numericValue(state.timeText)) + 12;
        state.timeText = right(decimalText(state.hourValue) + mid(line, 36, 3), 5);
    }
    if (left(state.timeText, 2) == "24") {
        state.timeText = "12" + mid(line, 36, 3);
    } else if (left(state.timeText, 2) == "12") {
        state.timeText = "00" + mid(line, 36, 3);
    } else if (state.meridiem == "a") {
        state.timeText = left(state.timeText, 1) != "1" ? "0" + mid(line, 35, 4) : mid(line, 34, 5);
    }
    if (left(state.dateText, 1) == " ") state.dateText = "0" + right(state.dateText, 7);
}

void runBatch(PlatformServices& platform, RunState& state) {
    state.savedDate = platform.readDate();
    state.savedTime = platform.readTime();
    platform.openFile(listFileName, 1, FileMode::reading);
    while (!platform.atEnd(1)) {
        platform.clearScreen();
        state.lineText = platform.readChannelLine(1);
        deriveClockTexts(state);
        platform.setTime(state.timeText);
        platform.setDate(state.dateText);
        runArchiverCommands(platform, state);
    }
    platform.closeChannel(1);
    platform.deleteFile(listFileName);
    platform.setDate(state.savedDate);
    platform.setTime(state.savedTime);
}

} // namespace kestra
