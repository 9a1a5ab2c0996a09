// The calendar group: calendars and their events, as the application sees
// them.
#include "base/encoding.h"
#include "toolkit/args.h"
#include "toolkit/schema.h"
#include "toolkits/feishu/tools.h"

namespace tarnwick::toolkits::feishu {

namespace {

using platform::feishu::ApiCall;

// EventTime falls back to this zone when it is handed an empty one, in creates and updates alike.
// The "timezone" texts in CalendarTools name the same zone by hand, so a new default has to be
// entered there as well.
constexpr char kDefaultZone[] = "Asia/Shanghai";

// Callers reject an empty id first, since it would leave "/calendars//events" as the path. The id
// is escaped so that a character such as "/" in it is carried as part of one segment. The update
// and delete handlers add "/" and an escaped event id to this result.
std::string EventsPath(const std::string& calendar_id) {
  return "/open-apis/calendar/v4/calendars/" + PathEscape(calendar_id) + "/events";
}

// Builds the object used for both "start_time" and "end_time". The timestamp stays a string, just
// as the argument came in. For example, "1700000000" with an empty zone gives {"timestamp":
// "1700000000", "timezone": "Asia/Shanghai"}.
Json EventTime(const std::string& timestamp, const std::string& zone) {
  return {{"timestamp", timestamp}, {"timezone", zone.empty() ? kDefaultZone : zone}};
}

// Takes no required argument. Paging arguments, if any, are left to AddPageQuery, and the call's
// outcome, good or bad, goes to DataResult as it is.
mcp::CallToolResult ListCalendars(Toolbox& box, const Context& ctx, const Json& args) {
  ApiCall call{.path = "/open-apis/calendar/v4/calendars"};
  AddPageQuery(call, args);
  return DataResult(CallData(box, ctx, "list_calendars", call));
}

mcp::CallToolResult ListCalendarEvents(Toolbox& box, const Context& ctx, const Json& args) {
  std::string calendar = toolkit::getString(args, "calendar_id");
  if (calendar.empty()) return toolkit::errorResult("\"calendar_id\" is required");
  ApiCall call{.path = EventsPath(calendar)};
  // The argument names differ from the query names: "start_timestamp" travels as "start_time" and
  // "end_timestamp" as "end_time". Each bound is tested separately, so a range may be open at
  // either end, and an empty string counts as no bound at all.
  if (std::string start = toolkit::getString(args, "start_timestamp"); !start.empty())
    call.query.emplace_back("start_time", start);
  if (std::string end = toolkit::getString(args, "end_timestamp"); !end.empty())
    call.query.emplace_back("end_time", end);
  AddPageQuery(call, args);
  return DataResult(CallData(box, ctx, "list_calendar_events", call));
}

// Four arguments must be non-empty before a request is made. The description is optional but is
// always part of the body, as an empty string if the caller gave none; UpdateCalendarEvent instead
// leaves empty fields out.
mcp::CallToolResult CreateCalendarEvent(Toolbox& box, const Context& ctx, const Json& args) {
  std::string calendar = toolkit::getString(args, "calendar_id"), summary = toolkit::getString(args, "summary"),
              start = toolkit::getString(args, "start_timestamp"), end = toolkit::getString(args, "end_timestamp");
  if (calendar.empty() || summary.empty() || start.empty() || end.empty()) {
    return toolkit::errorResult(
        "\"calendar_id\", \"summary\", \"start_timestamp\", and \"end_timestamp\" are required");
  }
  // One zone serves both ends of the event. It is passed on even when empty, because EventTime
  // supplies the default.
  std::string zone = toolkit::getString(args, "timezone");
  return DataResult(CallData(box, ctx, "create_calendar_event",
                             ApiCall{.method = "POST",
                                     .path = EventsPath(calendar),
                                     .body = {{"summary", summary},
                                              {"description", toolkit::getString(args, "description")},
                                              {"start_time", EventTime(start, zone)},
                                              {"end_time", EventTime(end, zone)}}}));
}

// Sends a partial update: the body holds just the fields for which a non-empty value was given, so
// the request does not mention the others. As an empty string means "not given", this tool cannot
// blank a summary or description.
mcp::CallToolResult UpdateCalendarEvent(Toolbox& box, const Context& ctx, const Json& args) {
  std::string calendar = toolkit::getString(args, "calendar_id"), event = toolkit::getString(args, "event_id");
  if (calendar.empty() || event.empty()) return toolkit::errorResult("\"calendar_id\" and \"event_id\" are required");
  std::string zone = toolkit::getString(args, "timezone");
  // Starting from an explicit object makes the body {} when no field was given; a
  // default-constructed Json would be null.
  Json body = Json::object();
  for (const char* key : {"summary", "description"}) {
    if (std::string value = toolkit::getString(args, key); !value.empty()) body[key] = value;
  }
  // The zone reaches the body only inside a time object. A "timezone" without either timestamp
  // therefore adds nothing, and with just "start_timestamp" given, "end_time" stays out of the
  // body.
  if (std::string start = toolkit::getString(args, "start_timestamp"); !start.empty())
    body["start_time"] = EventTime(start, zone);
  if (std::string end = toolkit::getString(args, "end_timestamp"); !end.empty())
    body["end_time"] = EventTime(end, zone);
  return DataResult(CallData(
      box, ctx, "update_calendar_event",
      ApiCall{.method = "PATCH", .path = EventsPath(calendar) + "/" + PathEscape(event), .body = std::move(body)}));
}

mcp::CallToolResult DeleteCalendarEvent(Toolbox& box, const Context& ctx, const Json& args) {
  std::string calendar = toolkit::getString(args, "calendar_id"), event = toolkit::getString(args, "event_id");
  // Both ids are needed to address a single event: with an empty event id the path would end in
  // "/events/" and name no event.
  if (calendar.empty() || event.empty()) return toolkit::errorResult("\"calendar_id\" and \"event_id\" are required");
  Result<Json> data = CallData(box, ctx, "delete_calendar_event",
                               ApiCall{.method = "DELETE", .path = EventsPath(calendar) + "/" + PathEscape(event)});
  // The response data is dropped on success and a fixed text is returned, so this handler tests
  // the result itself instead of passing it to DataResult.
  return data.ok() ? toolkit::textResult("event deleted") : FailureResult(data.error());
}

}  // namespace

// Pairs each tool's name, description and argument schema with its handler. The last list given to
// objSchema names the required arguments; the handlers check the same ones again for emptiness, so
// a change to one belongs in the other. Each tool name also appears as a string in its handler's
// CallData call, and a rename has to touch both places.
std::vector<FeishuTool> CalendarTools() {
  Json calendar_id = toolkit::strProp("The calendar id.");
  Json event_id = toolkit::strProp("The event id.");
  Json page_size = toolkit::intProp("Page size.");
  Json page_token = toolkit::strProp("Pagination token.");
  return {
      {{"list_calendars", "List the calendars accessible to the current identity.",
        toolkit::objSchema({{"page_size", page_size}, {"page_token", page_token}}, {})},
       ListCalendars},
      {{"list_calendar_events", "List events on a calendar within an optional time range.",
        toolkit::objSchema({{"calendar_id", calendar_id},
                            {"start_timestamp", toolkit::strProp("Optional start Unix timestamp (seconds) filter.")},
                            {"end_timestamp", toolkit::strProp("Optional end Unix timestamp (seconds) filter.")},
                            {"page_size", page_size},
                            {"page_token", page_token}},
                           {"calendar_id"})},
       ListCalendarEvents},
      {{"create_calendar_event", "Create an event on a calendar.",
        toolkit::objSchema(
            {{"calendar_id", calendar_id},
             {"summary", toolkit::strProp("Event title.")},
             {"description", toolkit::strProp("Event description.")},
             {"start_timestamp", toolkit::strProp("Start Unix timestamp (seconds).")},
             {"end_timestamp", toolkit::strProp("End Unix timestamp (seconds).")},
             {"timezone", toolkit::strProp("IANA timezone, e.g. Asia/Shanghai. Defaults to Asia/Shanghai.")}},
            {"calendar_id", "summary", "start_timestamp", "end_timestamp"})},
       CreateCalendarEvent},
      {{"update_calendar_event", "Update an existing calendar event's fields.",
        toolkit::objSchema({{"calendar_id", calendar_id},
                            {"event_id", event_id},
                            {"summary", toolkit::strProp("New event title (optional).")},
                            {"description", toolkit::strProp("New event description (optional).")},
                            {"start_timestamp", toolkit::strProp("New start Unix timestamp in seconds (optional).")},
                            {"end_timestamp", toolkit::strProp("New end Unix timestamp in seconds (optional).")},
                            {"timezone", toolkit::strProp("IANA timezone for the new times, e.g. Asia/Shanghai.")}},
                           {"calendar_id", "event_id"})},
       UpdateCalendarEvent},
      {{"delete_calendar_event", "Delete an event from a calendar.",
        toolkit::objSchema({{"calendar_id", calendar_id}, {"event_id", event_id}}, {"calendar_id", "event_id"})},
       DeleteCalendarEvent},
  };
}

}  // namespace tarnwick::toolkits::feishu
