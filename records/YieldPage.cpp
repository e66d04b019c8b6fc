/*
 * Builds the yield page as one HTML string from ready-made YieldNumbers: a totals line, an inline
 * SVG bar chart of first-pass yield, and four tables. Each part is drawn by its own helper, and
 * YieldPage appends them in a fixed order. Text from records goes through HtmlEscaped. Every count
 * cell also carries its raw value in data-v. Nothing here computes more than percentages and chart
 * geometry.
 */
#include "records/YieldPage.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

namespace {

constexpr char kStyle[] = R"css(
body { font: 14px/1.4 "DejaVu Sans", Arial, sans-serif; margin: 24px; color: #222; }
h1 { font-size: 22px; margin: 0 0 4px; }
h2 { font-size: 17px; margin: 28px 0 8px; }
p.meta { color: #666; margin: 0 0 12px; }
table { border-collapse: collapse; }
th, td { padding: 3px 10px; border-bottom: 1px solid #ddd; text-align: left; }
td.n { text-align: right; font-variant-numeric: tabular-nums; }
svg text { font: 11px "DejaVu Sans", Arial, sans-serif; fill: #444; }
.legend span { display: inline-block; margin-right: 14px; }
.legend i { display: inline-block; width: 12px; height: 12px; margin-right: 4px; vertical-align: -1px; }
)css";

// Bar and legend colours are picked by kind index modulo the list length, so an eighth kind reuses
// the first colour.
constexpr const char *kColours[] = {"#2b6cb0", "#dd6b20", "#38a169", "#805ad5",
                                    "#d53f8c", "#718096", "#b7791f"};

// One decimal, or "-" when there is nothing to divide by: 3 of 8 gives 37.5%.
std::string Percent(std::int64_t part, std::int64_t whole) {
    if (whole == 0)
        return "-";
    char text[16];
    std::snprintf(text, sizeof text, "%.1f%%", 100.0 * static_cast<double>(part) / whole);
    return text;
}

std::string Cell(std::int64_t value) {
    // The raw integer in data-v lets the value be read back without parsing the shown text.
    return "<td class=\"n\" data-v=\"" + std::to_string(value) + "\">" + std::to_string(value) +
           "</td>";
}

std::string TextCell(const std::string &text, const char *empty = "-") {
    // Escapes the text; an empty value shows the placeholder instead, "-" unless another is given.
    return "<td>" + (text.empty() ? std::string(empty) : HtmlEscaped(text)) + "</td>";
}

std::string KindName(const std::string &kind) {
    return kind.empty() ? "(no kind)" : kind;
}

// First-pass yield per day, one bar per kind, 0 to 100 %.
std::string Chart(const YieldNumbers &numbers) {
    std::set<std::string> daySet, kindSet;
    for (const FirstPassYield &y : numbers.firstPass) {
        daySet.insert(y.day);
        kindSet.insert(y.kind);
    }
    const std::vector<std::string> days(daySet.begin(), daySet.end());
    const std::vector<std::string> kinds(kindSet.begin(), kindSet.end());
    const int left = 40, top = 10, height = 200, plotWidth = 760;
    // Each day gets an equal group of the 760 px plot, at least 4 px. 20 days give 38 px each, and
    // 3 kinds in a group get bars of (38-4)/3 = 11 px, at least 2 px. With no days, one group
    // spans the plot.
    const int group = days.empty() ? plotWidth : std::max(4, plotWidth / int(days.size()));
    const int bar = std::max(2, (group - 4) / std::max<int>(1, int(kinds.size())));
    // Total width for the example above: 40 + 38*20 + 10 = 810.
    const int width = left + group * std::max<int>(1, int(days.size())) + 10;
    std::string svg = "<svg id=\"fpy-chart\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                      std::to_string(width) + "\" height=\"" + std::to_string(top + height + 40) +
                      "\" role=\"img\" aria-label=\"First-pass yield per day and kind\">\n";
    for (int pct = 0; pct <= 100; pct += 25) {
        // Gridlines every 25 %, with y measured down from the top: 25 % lands at 10 + 200 - 50 =
        // 160.
        const int y = top + height - height * pct / 100;
        svg += "<line x1=\"" + std::to_string(left) + "\" x2=\"" + std::to_string(width - 10) +
               "\" y1=\"" + std::to_string(y) + "\" y2=\"" + std::to_string(y) +
               "\" stroke=\"#ddd\"/><text x=\"2\" y=\"" + std::to_string(y + 4) + "\">" +
               std::to_string(pct) + "%</text>\n";
    }
    for (const FirstPassYield &y : numbers.firstPass) {
        // The sets sorted days and kinds, so these indexes give each bar its group and slot.
        const auto d = std::find(days.begin(), days.end(), y.day) - days.begin();
        const auto k = std::find(kinds.begin(), kinds.end(), y.kind) - kinds.begin();
        const double ratio = y.readers ? static_cast<double>(y.passedFirst) / y.readers : 0;
        // Rounded to the nearest pixel: 1 of 3 readers gives 66.7 px, drawn 67 high. No readers
        // draws a bar of height 0.
        const int h = static_cast<int>(ratio * height + 0.5);
        // A 2 px gap at the group's left, then one slot per kind.
        const int x = left + static_cast<int>(d) * group + 2 + static_cast<int>(k) * bar;
        svg += "<rect class=\"bar\" data-day=\"" + y.day + "\" data-kind=\"" + HtmlEscaped(y.kind) +
               "\" data-readers=\"" + std::to_string(y.readers) + "\" data-passed-first=\"" +
               std::to_string(y.passedFirst) + "\" x=\"" + std::to_string(x) + "\" y=\"" +
               std::to_string(top + height - h) + "\" width=\"" +
               std::to_string(std::max(1, bar - 1)) + "\" height=\"" + std::to_string(h) +
               "\" fill=\"" + kColours[k % std::size(kColours)] + "\"><title>" + y.day + " " +
               HtmlEscaped(KindName(y.kind)) + ": " + Percent(y.passedFirst, y.readers) + " of " +
               std::to_string(y.readers) + "</title></rect>\n";
    }
    // A day label under every group while they fit, else under some.
    const std::size_t step = std::max<std::size_t>(1, days.size() / 10);
    // step is days/10: 35 days label every third day, and up to 19 days label each. substr(5)
    // drops each day's first five characters.
    for (std::size_t d = 0; d < days.size(); d += step)
        svg += "<text x=\"" + std::to_string(left + int(d) * group) + "\" y=\"" +
               std::to_string(top + height + 16) + "\">" + days[d].substr(5) + "</text>\n";
    svg += "</svg>\n<p class=\"legend\">";
    for (std::size_t k = 0; k < kinds.size(); ++k)
        svg += std::string("<span><i style=\"background:") + kColours[k % std::size(kColours)] +
               "\"></i>" + HtmlEscaped(KindName(kinds[k])) + "</span>";
    return svg + "</p>\n";
}

std::string FirstPassTable(const YieldNumbers &numbers) {
    std::string html = "<table id=\"first-pass\">\n<tr><th>Day (UTC)</th><th>Kind</th>"
                       "<th>Readers</th><th>Passed first</th><th>First-pass yield</th></tr>\n";
    for (const FirstPassYield &y : numbers.firstPass)
        html += "<tr>" + TextCell(y.day) + TextCell(KindName(y.kind)) + Cell(y.readers) +
                Cell(y.passedFirst) + "<td class=\"n\">" + Percent(y.passedFirst, y.readers) +
                "</td></tr>\n";
    return html + "</table>\n";
}

std::string StationTable(const YieldNumbers &numbers) {
    std::string html = "<table id=\"stations\">\n<tr><th>Station</th><th>Tested</th>"
                       "<th>Passed</th><th>Yield</th><th>Nothing tested</th></tr>\n";
    for (const StationYield &s : numbers.stations)
        html += "<tr>" + TextCell(s.station) + Cell(s.tested) + Cell(s.passed) +
                "<td class=\"n\">" + Percent(s.passed, s.tested) + "</td>" + Cell(s.untested) +
                "</tr>\n";
    return html + "</table>\n";
}

std::string StepTable(const YieldNumbers &numbers) {
    std::string html = "<table id=\"steps\">\n<tr><th>Step</th><th>Failed</th></tr>\n";
    for (const StepFailures &s : numbers.steps)
        html += "<tr>" + TextCell(s.step) + Cell(s.failed) + "</tr>\n";
    return html + "</table>\n";
}

std::string LatestTable(const YieldNumbers &numbers) {
    std::string html = "<table id=\"latest\">\n<tr><th>Time (UTC)</th><th>Station</th>"
                       "<th>Kind</th><th>PSN</th><th>Failing step</th><th>Reason</th></tr>\n";
    for (const FailingReader &f : numbers.latest)
        html += "<tr>" + TextCell(f.start) + TextCell(f.station) + TextCell(KindName(f.kind)) +
                TextCell(f.psn) + TextCell(f.step) + TextCell(f.reason) + "</tr>\n";
    return html + "</table>\n";
}

} // namespace

std::string HtmlEscaped(std::string_view text) {
    // Replaces &, <, > and the double quote by entities for text and double-quoted attribute
    // values; other bytes pass unchanged.
    std::string out;
    for (char c : text) {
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

std::string YieldPage(const YieldNumbers &numbers, const std::string &title,
                      const std::string &generated) {
    std::string html = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                       "<title>" +
                       HtmlEscaped(title) + "</title>\n<style>" + kStyle +
                       "</style>\n</head>\n<body>\n<h1>" + HtmlEscaped(title) + "</h1>\n";
    html += "<p class=\"meta\">" + HtmlEscaped(generated) + "</p>\n";
    // Each total is shown and repeated in data-v, like the table cells. The percentage is of
    // tested records, not of all records.
    html += "<p id=\"totals\">Records: <b data-v=\"" + std::to_string(numbers.records) + "\">" +
            std::to_string(numbers.records) + "</b>, tested: <b data-v=\"" +
            std::to_string(numbers.tested) + "\">" + std::to_string(numbers.tested) +
            "</b>, passed: <b data-v=\"" + std::to_string(numbers.passed) + "\">" +
            std::to_string(numbers.passed) + "</b> (" + Percent(numbers.passed, numbers.tested) +
            ")</p>\n";
    // The chart comes before the first-pass table it summarises; each table follows its own
    // heading.
    html +=
        "<h2>First-pass yield per day and kind</h2>\n" + Chart(numbers) + FirstPassTable(numbers);
    html += "<h2>Yield per station</h2>\n" + StationTable(numbers);
    html += "<h2>Failures by step</h2>\n" + StepTable(numbers);
    html += "<h2>Latest failing readers</h2>\n" + LatestTable(numbers);
    return html + "</body>\n</html>\n";
}
