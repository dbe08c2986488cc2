// One log entry, with its text line and its JSON form.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/logger/logger.h"
#include "internal/logger/output.h"
#include "internal/platform/error.h"

namespace tarnvale::logger {

// Log types: they choose the log's file name and are written nowhere.
inline constexpr unsigned LogError = 0;
inline constexpr unsigned LogAccess = 1;

struct Entry {
    bool Publish = false;      // publish to the vq broker
    unsigned Type = LogError;  // type of the log that made it
    logger::Level Level = 0;   // "level"
    std::string Time;          // "time": UTC, six decimals, no zone
    // The moment Time is still to tell, for an entry made by
    // NewUntimedEntry (MakeTime writes it); none once Time is written.
    std::optional<WallTime> TimeAt;
    std::string Service;       // "service"
    std::string Message;       // "message"
    platform::Err Error;       // "error"
    Fields Data;               // "data"; empty when there are no fields
    // "data" as its JSON text, as AppendTo would write Data, for an entry
    // whose fields came so (Data is empty then); empty otherwise.
    std::string DataText;
    // The "trace_id" among DataText's fields, kept apart so that a writer
    // need not parse the text back for it; empty when there is none, and
    // none when it was not kept (TraceField reads the text then).
    std::optional<std::string> DataTextTraceID;

    // Writes Time from TimeAt, if it is still to be written.
    void MakeTime();

    // The text line, without a line feed: "<time> [<LEVEL>] <service>:
    // <message>", then a blank and the error's text, then a blank and the
    // fields as JSON without HTML escaping.
    std::string String() const;
    // Appends the text line to out.
    void AppendTo(std::string& out) const;
    // The JSON form published to the vq broker; fails when a field holds a
    // value JSON cannot carry.
    platform::Result<std::string> JSON() const;
    // The JSON form as a value, for an entry that is itself logged as a field.
    nlohmann::ordered_json Value() const;
    // The field "trace_id" when it is a text; none otherwise.
    std::optional<std::string> TraceField() const;
};

// An entry made now. An error record is copied; logged at level 2 or 3 it
// sets the entry's level by its status (EntryLevel).
Entry NewEntry(Level level, unsigned type, std::string service, std::string message,
               platform::Err err, Fields fields, bool publish, WallTime now);
// The same with its time text left for MakeTime: a log's writers write it,
// off the thread of the log call.
Entry NewUntimedEntry(Level level, unsigned type, std::string service, std::string message,
                      platform::Err err, Fields fields, bool publish, WallTime now);

// "2006-01-02T15:04:05.000000" in UTC.
std::string FormatTime(WallTime t);

// The level's name blank-padded or cut to five characters ("WARN ").
std::string LevelName(Level level);

}  // namespace tarnvale::logger
