#pragma once

// The one look of the interface: named colours, the palette and the application stylesheet.
// Widgets style themselves only through object names and dynamic properties that the
// stylesheet matches; they read COLORS by key where they paint something themselves.

#include <QPalette>
#include <QString>

#include <array>
#include <cstddef>
#include <string_view>

namespace velko::ui {

struct NamedColor {
  std::string_view key;
  std::string_view value;  // "#" and six upper-case hexadecimal digits
};

// Read-only colour table; operator[] of an unknown key is a programming error.
class ColorTable {
 public:
  static constexpr std::size_t SIZE = 18;

  constexpr explicit ColorTable(std::array<NamedColor, SIZE> entries) : _entries(entries) {}

  constexpr const std::array<NamedColor, SIZE>& entries() const { return _entries; }
  constexpr bool contains(std::string_view key) const {
    for (const auto& e : _entries) {
      if (e.key == key) return true;
    }
    return false;
  }
  // The colour text of `key`; throws std::out_of_range for a key that is not in the table.
  std::string_view value(std::string_view key) const;
  QString operator[](std::string_view key) const;

 private:
  std::array<NamedColor, SIZE> _entries;
};

inline constexpr ColorTable COLORS{{{
    {"background", "#F8FAFC"},
    {"surface", "#FFFFFF"},
    {"surface_alt", "#F1F5F9"},
    {"ink", "#0F172A"},
    {"muted", "#64748B"},
    {"subtle", "#94A3B8"},
    {"line", "#E2E8F0"},
    {"velko_blue", "#29258F"},
    {"velko_orange", "#F08A00"},
    {"brand", "#4F46E5"},
    {"brand_hover", "#4338CA"},
    {"brand_soft", "#EEF2FF"},
    {"success", "#16A34A"},
    {"success_soft", "#F0FDF4"},
    {"warning", "#D97706"},
    {"warning_soft", "#FFFBEB"},
    {"error", "#DC2626"},
    {"error_soft", "#FEF2F2"},
}}};

// A new palette with exactly nine roles set, the same in every colour group.
QPalette application_palette();

// One rule of the stylesheet template; "{key}" places name COLORS keys.
struct StyleRule {
  std::string_view selector;
  std::string_view declarations;
};

// The template, in the order the rules are written out.
const std::array<StyleRule, 130>& stylesheet_template();

// The composed stylesheet; built once, never changes.
const QString& app_stylesheet();

// The stylesheet text as a constant, for code that reads it like one.
inline const QString& APP_STYLESHEET = app_stylesheet();

}  // namespace velko::ui
