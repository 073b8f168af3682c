/*
 * Builds the demo's result page as one string, then writes it to disk in a single call.
 * WriteReport has Html assemble the whole page before it opens the file. Html passes the text it
 * takes from the Report through Escaped, while the fixed markup and the style sheet go in as they
 * are.
 */
#include "report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace kestrune::demo {

namespace {

// Works in one pass over the input, so the ampersands it adds are not escaped again: a<b becomes
// a&lt;b. Single quotes stay as they are, so an attribute holding the result must be in double
// quotes.
std::string Escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

constexpr char kStyle[] = R"(body { font-family: sans-serif; margin: 2em; max-width: 70em; }
table { border-collapse: collapse; }
th, td { border: 1px solid #bbb; padding: 0.3em 0.6em; text-align: left; }
td.ok { color: #176b1e; }
td.not-met { color: #b00020; font-weight: bold; }
figure { margin: 0 0 1em 0; }
.side-by-side { display: flex; gap: 1em; }
.side-by-side figure { flex: 1; min-width: 0; }
.side-by-side img { width: 100%; }
)";

std::string Html(const Report& report) {
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>Kestrune demo report</title>\n<style>\n" +
      std::string(kStyle) +
      "</style>\n</head>\n<body>\n<h1>Kestrune local audio layer: demo report</h1>\n<p>A demo "
      "on " +
      Escaped(report.machine) + ". Every file named here is in this folder.</p>\n";

  html +=
      "<h2>What each step measured</h2>\n<table id=\"results\">\n"
      "<thead><tr><th>step</th><th>measured</th><th>result</th></tr></thead>\n<tbody>\n";
  for (const Row& row : report.rows)
    html += "<tr><td>" + Escaped(row.step) + "</td><td>" + Escaped(row.measured) + "</td>" +
            (row.holds ? "<td class=\"ok\">ok</td>" : "<td class=\"not-met\">NOT MET</td>") +
            "</tr>\n";
  html += "</tbody>\n</table>\n";

  html +=
      "<h2>The microphone, voice processing bypassed and on</h2>\n<div class=\"side-by-side\">\n";
  // The order sets the layout: the bypassed image comes first and so stands on the left.
  for (const FileOfTheRun* image : {&report.before, &report.after})
    html += "<figure><img src=\"" + Escaped(image->name) + "\" alt=\"" + Escaped(image->title) +
            "\"><figcaption>" + Escaped(image->title) + "</figcaption></figure>\n";
  html += "</div>\n";

  html += "<h2>Recordings</h2>\n";
  for (const FileOfTheRun& recording : report.recordings)
    html += "<figure><figcaption>" + Escaped(recording.title) + " (<a href=\"" +
            Escaped(recording.name) + "\">" + Escaped(recording.name) +
            "</a>)</figcaption>\n<audio controls preload=\"metadata\" src=\"" +
            Escaped(recording.name) + "\"></audio></figure>\n";
  html += "</body>\n</html>\n";
  return html;
}

}  // namespace

std::string WriteReport(const std::string& dir, const Report& report) {
  const std::string path = dir + "/report.html";
  const std::string html = Html(report);
  const auto fail = [&](int error) {
    return std::runtime_error("cannot write the report " + path + ": " + std::strerror(error));
  };
  FILE* file = std::fopen(path.c_str(), "w");
  // Leaves before the removal below: a folder standing at this path makes the open fail, and
  // std::remove could delete it when empty.
  if (file == nullptr) throw fail(errno);
  const bool written = std::fwrite(html.data(), 1, html.size(), file) == html.size();
  // Saved at once because fclose may overwrite errno; it counts only when the write fell short.
  const int write_error = errno;
  // Buffered bytes may go out only here, so a full disk can show at the close although fwrite took
  // everything.
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    // Keeps the first failure's reason, and reads it before std::remove can change errno.
    const int error = written ? errno : write_error;
    std::remove(path.c_str());
    throw fail(error);
  }
  return path;
}

}  // namespace kestrune::demo
