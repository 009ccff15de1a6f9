// Rows in the comma-separated form that Python's csv module writes with its
// default ("excel") dialect: fields joined by ",", a field quoted only when it
// holds the delimiter, a double quote, CR or LF (inner quotes doubled), and
// every row ended by CR LF. Python-free; callers turn values into text first.
#pragma once

#include <string>
#include <string_view>

namespace talvex::core::csv {

// Whether the default dialect quotes this field (QUOTE_MINIMAL).
inline bool needs_quotes(std::string_view field) {
    return field.find_first_of(",\"\r\n") != std::string_view::npos;
}

// Builds one row; `field()` appends a cell, `finish()` ends the row with CR LF.
class RowWriter {
  public:
    explicit RowWriter(std::string &out) : out_(out) {}

    void field(std::string_view text) {
        if (count_++) out_ += ',';
        if (!needs_quotes(text)) {
            out_.append(text);
            return;
        }
        out_ += '"';
        for (char c : text) {
            if (c == '"') out_ += '"';
            out_ += c;
        }
        out_ += '"';
    }

    // A row holding one empty field is written as "" so that it reads back
    // as a field rather than as a blank line (csv module behaviour).
    void finish() {
        if (count_ == 1 && empty_single()) out_ += "\"\"";
        out_ += "\r\n";
    }

  private:
    bool empty_single() const { return out_.size() == start_; }
    std::string &out_;
    size_t start_ = out_.size();
    int count_ = 0;
};

}  // namespace talvex::core::csv
