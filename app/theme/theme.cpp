/*
 * Turns one table of named colours into the two forms Qt takes: a palette for what is painted by
 * role, and a stylesheet for what is matched by selector. Both read COLORS through ColorTable, so
 * a changed table entry reaches both, while colours written out as hexadecimal text stay as they
 * are. The stylesheet goes from the rule template through fill_places, which puts colours in for
 * keys, to compose_stylesheet, which lays the rules out as text that app_stylesheet keeps. A
 * misspelt key is never given a fallback colour: it ends in an exception, whichever path asked for
 * it.
 */
#include "app/theme/theme.h"

#include <stdexcept>
#include <string>

namespace velko::ui {

// Compares keys exactly, case included, and returns the first match, so a duplicate key further
// down the table would have no effect. The result is a view and owns nothing; for COLORS it points
// at string literals and stays valid for the whole run.
std::string_view ColorTable::value(std::string_view key) const {
  for (const auto& e : _entries) {
    if (e.key == key) return e.value;
  }
  // The key goes into the message, so a typing error in a template or a widget can be found from
  // the exception alone. The explicit std::string is needed because a string_view does not join to
  // a literal with +.
  throw std::out_of_range("unknown colour key: " + std::string(key));
}

// Returns a QString with its own copy of the text, ready for QColor, and lets the exception of
// value() pass for an unknown key.
QString ColorTable::operator[](std::string_view key) const {
  const std::string_view v = value(key);
  // The length is passed because a string_view need not end in a null character. Latin-1 is
  // enough, as a "#" and hexadecimal digits are plain ASCII.
  return QString::fromLatin1(v.data(), static_cast<qsizetype>(v.size()));
}

// Builds the palette afresh on each call, so a caller may alter its result without touching
// another's. Roles not named here keep what a default QPalette gives them. The highlighted text is
// a written-out white, equal to "surface" today but not tied to it: changing that entry leaves the
// text on the brand highlight white.
QPalette application_palette() {
  QPalette palette;
  // Captures the local palette by reference, so this helper must not outlive the function.
  const auto set = [&palette](QPalette::ColorRole role, const QColor& color) {
    // Disabled gets the same colour as the other two groups, so the palette alone does not show
    // that a widget is disabled. That look comes from the ":disabled" rules of the stylesheet,
    // such as the one giving buttons {subtle} text on {surface_alt}.
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
      palette.setColor(group, role, color);
    }
  };
  set(QPalette::Window, QColor(COLORS["background"]));
  set(QPalette::WindowText, QColor(COLORS["ink"]));
  set(QPalette::Base, QColor(COLORS["surface"]));
  set(QPalette::AlternateBase, QColor(COLORS["surface_alt"]));
  set(QPalette::Text, QColor(COLORS["ink"]));
  set(QPalette::Button, QColor(COLORS["surface"]));
  set(QPalette::ButtonText, QColor(COLORS["ink"]));
  set(QPalette::Highlight, QColor(COLORS["brand"]));
  set(QPalette::HighlightedText, QColor(QStringLiteral("#FFFFFF")));
  return palette;
}

// Order matters, because Qt lets the later of two equally specific rules win:
// "QPushButton:pressed" follows "QPushButton:hover", so a button pressed under the pointer takes
// the pressed background. A more specific rule replaces just the properties it names; the error
// form of serviceChip changes the background and keeps the 8px radius. The focus rule for text
// fields trades padding for border, 1px + 8px becoming 2px + 7px, so the text does not shift when
// the field gains focus.
const std::array<StyleRule, 130>& stylesheet_template() {
  // The count must be kept in step with the rules here and in the header. A rule too many does not
  // compile, but a rule too few does: the array is filled up with empty entries, each written out
  // as a block without a selector. Being constexpr, the table is ready even while other globals
  // are still being initialised.
  static constexpr std::array<StyleRule, 130> RULES{{
    {R"(*)", R"(font-family: "Microsoft YaHei UI", "Segoe UI", sans-serif; color: {ink})"},
    {R"(QMainWindow, QWidget#appRoot)", R"(background: {background})"},
    {R"(QFrame#appHeader)", R"(background: {surface}; border-bottom: 1px solid {line})"},
    {R"(QLabel#brandName)", R"(font-size: 20px; font-weight: 800; color: {ink})"},
    {R"(QLabel#brandAi)", R"(font-size: 20px; font-weight: 800; color: {brand})"},
    {R"(QLabel#productTitle)", R"(font-size: 16px; font-weight: 750; color: {ink})"},
    {R"(QLabel#cloudHint)", R"(font-size: 11px; color: {brand})"},
    {R"(QLabel#brandSubtitle)", R"(font-size: 12px; color: {muted})"},
    {R"(QLabel[role="muted"])", R"(color: {muted})"},
    {R"(QLabel[role="subtle"])", R"(color: {subtle})"},
    {R"(QLabel[role="success"])", R"(color: {success}; font-weight: 650)"},
    {R"(QLabel[role="warning"])", R"(color: {warning}; font-weight: 650)"},
    {R"(QLabel[role="error"])", R"(color: {error}; font-weight: 650)"},
    {R"(QLabel[role="sectionTitle"])", R"(font-size: 16px; font-weight: 750)"},
    {R"(QFrame#serviceChip)", R"(background: {success_soft}; border-radius: 8px)"},
    {R"(QLabel#serviceText)", R"(color: {success}; font-size: 11px; font-weight: 650)"},
    {R"(QFrame#serviceChip[mode="error"])", R"(background: {error_soft})"},
    {R"(QFrame#serviceChip[mode="error"] QLabel#serviceText)", R"(color: {error})"},
    {R"(QFrame#accountStatusCluster[variant="member"])", R"(background: {background}; border: none; border-radius: 10px)"},
    {R"(QFrame#quotaBlock, QFrame#permanentQuotaBlock)", R"(background: transparent; border: none)"},
    {R"(QFrame#accountDivider, QFrame#permanentQuotaDivider)", R"(background: {line}; border: none)"},
    {R"(QLabel#quotaCaption, QLabel#permanentQuotaCaption)", R"(color: {muted}; font-size: 10px; font-weight: 600)"},
    {R"(QLabel#quotaRemaining)", R"(color: {ink}; font-size: 15px; font-weight: 800)"},
    {R"(QLabel#permanentQuotaValue)", R"(color: {ink}; font-size: 11px; font-weight: 800)"},
    {R"(QLabel#quotaTotal)", R"(color: {muted}; font-size: 10px; font-weight: 650)"},
    {R"(QLabel#accountBadge)", R"(background: {success_soft}; color: {success}; padding: 4px 8px; border-radius: 8px; font-size: 11px; font-weight: 700)"},
    {R"(QLabel#accountBadge[mode="free"])", R"(background: {brand_soft}; color: {brand})"},
    {R"(QLabel#accountBadge[mode="error"])", R"(background: {error_soft}; color: {error})"},
    {R"(QLabel#accountEmail)", R"(color: {ink}; font-size: 11px; font-weight: 650)"},
    {R"(QLabel#accountExpiry)", R"(color: {muted}; font-size: 10px)"},
    {R"(QPushButton#identityBlock)", R"(background: transparent; border: none; border-radius: 10px; padding: 0)"},
    {R"(QPushButton#identityBlock:hover)", R"(background: {brand_soft})"},
    {R"(QLabel#accountAvatar)", R"(background: {brand_soft}; border-radius: 14px)"},
    {R"(QLabel#accountIdentity)", R"(color: {ink}; font-size: 11px; font-weight: 700)"},
    {R"(QFrame#accountStatusRow)", R"(background: transparent; border: none)"},
    {R"(QLabel#accountStatusDot)", R"(background: {success}; border-radius: 3px)"},
    {R"(QLabel#accountStatusDot[state="free"])", R"(background: {brand})"},
    {R"(QLabel#accountStatusDot[state="error"])", R"(background: {error})"},
    {R"(QPushButton#subscriptionButton)", R"(padding: 0 11px)"},
    {R"(QPushButton#subscriptionButton[entitlement="purchase"])", R"(color: #FFFFFF; background: {brand}; border-color: {brand})"},
    {R"(QPushButton#subscriptionButton[entitlement="purchase"]:hover)", R"(background: {brand_hover})"},
    {R"(QPushButton#subscriptionButton[entitlement="renew"])", R"(color: {brand}; background: {brand_soft}; border-color: transparent)"},
    {R"(QPushButton#subscriptionButton[entitlement="renew"]:hover)", R"(background: #E0E7FF)"},
    {R"(QPushButton#userCenterButton)", R"(padding: 0 11px; color: {ink}; background: {surface}; border-color: {line})"},
    {R"(QPushButton#userCenterButton:hover)", R"(background: {surface_alt})"},
    {R"(QPushButton#logoutButton)", R"(padding: 0 10px; color: {muted}; background: transparent; border-color: transparent)"},
    {R"(QPushButton#logoutButton:hover)", R"(color: {error}; background: {error_soft}; border-color: transparent)"},
    {R"(QFrame[card="true"])", R"(background: {surface}; border: 1px solid {line}; border-radius: 12px)"},
    {R"(QFrame#taskDetailDrawer)", R"(background: #FFFFFF; border: 1px solid #CBD5E1; border-radius: 14px)"},
    {R"(QPlainTextEdit, QLineEdit)", R"(background: {surface}; border: 1px solid {line}; border-radius: 8px; padding: 8px 10px; selection-background-color: {brand})"},
    {R"(QPlainTextEdit:focus, QLineEdit:focus)", R"(border: 2px solid {brand}; padding: 7px 9px)"},
    {R"(QPushButton)", R"(min-height: 32px; background: {surface}; border: 1px solid {line}; border-radius: 8px; padding: 0 12px; font-size: 12px; font-weight: 650)"},
    {R"(QPushButton:hover)", R"(background: #F8FAFC; border-color: #CBD5E1)"},
    {R"(QPushButton:pressed)", R"(background: {surface_alt})"},
    {R"(QPushButton:focus)", R"(border: 2px solid {brand})"},
    {R"(QPushButton:disabled)", R"(color: {subtle}; background: {surface_alt})"},
    {R"(QPushButton[variant="ghost"])", R"(background: transparent; border-color: transparent; color: {muted})"},
    {R"(QPushButton[variant="ghost"]:hover)", R"(background: {surface_alt}; color: {ink})"},
    {R"(QPushButton[variant="icon"])", R"(min-width: 32px; max-width: 32px; padding: 0)"},
    {R"(QPushButton[variant="filter"])", R"(min-height: 29px; padding: 0 10px; color: {muted}; background: transparent; border-color: transparent)"},
    {R"(QPushButton[variant="filter"][active="true"])", R"(color: {brand}; background: {brand_soft}; font-weight: 750)"},
    {R"(QFrame#materialDropZone)", R"(background: {surface}; border: 2px dashed #CBD5E1; border-radius: 12px)"},
    {R"(QFrame#materialDropZone:hover)", R"(border-color: {brand}; background: #FCFCFF)"},
    {R"(QLabel#dropZoneIcon)", R"(background: {brand_soft}; border-radius: 9px)"},
    {R"(QLabel#dropZoneTitle)", R"(font-size: 17px; font-weight: 750; color: {ink})"},
    {R"(QLabel#aiCapabilityLine)", R"(color: {brand}; font-size: 11px; font-weight: 650)"},
    {R"(QLabel#saveCaption)", R"(color: {muted}; font-size: 11px; font-weight: 650)"},
    {R"(QLabel#detectedBadge)", R"(background: {surface_alt}; color: {muted}; border-radius: 7px; padding: 5px 9px; font-size: 11px)"},
    {R"(QPlainTextEdit#materialText)", R"(background: #FBFDFF; border: 1px solid {line}; border-radius: 8px; padding: 9px 11px; font-size: 12px)"},
    {R"(QLineEdit#outputPath)", R"(min-height: 32px; background: {surface_alt}; color: {muted})"},
    {R"(QCheckBox#filenamePrefixToggle)", R"(color: {ink}; font-size: 11px; font-weight: 650; spacing: 6px)"},
    {R"(QLineEdit#filenamePrefixInput)", R"(min-height: 32px; background: #FBFDFF; color: {ink})"},
    {R"(QLineEdit#filenamePrefixInput:disabled)", R"(background: {surface_alt}; color: {subtle})"},
    {R"(QPushButton#processButton)", R"(min-height: 42px; min-width: 190px; color: #FFFFFF; background: {brand}; border: none; border-radius: 8px; font-size: 14px; font-weight: 750)"},
    {R"(QPushButton#processButton:hover)", R"(background: {brand_hover})"},
    {R"(QPushButton#processButton:pressed)", R"(background: #3730A3)"},
    {R"(QPushButton#processButton:disabled)", R"(color: #E2E8F0; background: #A5B4FC)"},
    {R"(QFrame#taskPanel, QFrame#settingsPanel, QFrame#activityPanel)", R"(background: {surface}; border: 1px solid {line}; border-radius: 12px)"},
    {R"(QLabel#panelTitle, QLabel#taskTitle)", R"(font-size: 15px; font-weight: 750; color: {ink})"},
    {R"(QLabel#taskCount)", R"(color: {subtle}; font-size: 11px)"},
    {R"(QLabel#taskAnnouncement)", R"(color: {brand}; font-size: 11px; font-weight: 650)"},
    {R"(QLabel#fieldCaption)", R"(color: {muted}; font-size: 11px; font-weight: 650)"},
    {R"(QFrame#settingRule)", R"(background: {surface_alt}; border: none; border-radius: 8px)"},
    {R"(QLabel#settingRuleIcon)", R"(background: {brand_soft}; border-radius: 7px)"},
    {R"(QLabel#settingCaption)", R"(color: {ink}; font-size: 11px; font-weight: 700)"},
    {R"(QLabel#settingValue)", R"(color: {muted}; font-size: 10px)"},
    {R"(QLabel#emptyIcon)", R"(background: {brand_soft}; border-radius: 19px)"},
    {R"(QLabel#emptyTitle)", R"(color: {ink}; font-size: 15px; font-weight: 750)"},
    {R"(QLabel#emptyDescription)", R"(color: {muted}; font-size: 11px)"},
    {R"(QLabel#capabilityChip)", R"(color: {muted}; background: {surface_alt}; border-radius: 7px; padding: 4px 8px; font-size: 10px; font-weight: 650)"},
    {R"(QFrame#taskRow)", R"(background: #F8FAFC; border: 1px solid {line}; border-radius: 9px)"},
    {R"(QFrame#taskRow:hover)", R"(background: #F5F3FF; border-color: #C7D2FE)"},
    {R"(QPushButton#mediaIcon)", R"(background: {brand_soft}; border: 1px solid transparent; border-radius: 9px; padding: 0)"},
    {R"(QPushButton#mediaIcon:hover)", R"(background: #E0E7FF; border-color: #C7D2FE)"},
    {R"(QPushButton#mediaIcon:pressed)", R"(background: #C7D2FE; border-color: #A5B4FC)"},
    {R"(QPushButton#mediaIcon:disabled)", R"(background: {surface_alt}; border-color: transparent)"},
    {R"(QLabel#taskRowTitle)", R"(font-size: 12px; font-weight: 750; color: {ink})"},
    {R"(QLabel#taskFilename)", R"(color: {muted}; font-size: 10px)"},
    {R"(QLabel#qualityBadge)", R"(color: {brand}; background: {brand_soft}; border-radius: 6px; padding: 2px 6px; font-size: 9px; font-weight: 700)"},
    {R"(QLabel#taskStage)", R"(color: {brand}; font-size: 10px; font-weight: 700)"},
    {R"(QLabel#taskStage[state="error"])", R"(color: {error})"},
    {R"(QProgressBar)", R"(background: #E2E8F0; border: none; border-radius: 4px; min-height: 8px; max-height: 18px; text-align: center; color: {ink}; font-size: 10px)"},
    {R"(QProgressBar::chunk)", R"(background: {brand}; border-radius: 4px)"},
    {R"(QPushButton[variant="rowAction"])", R"(min-height: 27px; padding: 0 8px; color: {muted}; background: #FFFFFF; border-color: {line}; font-size: 10px)"},
    {R"(QLabel#activitySummary)", R"(color: {subtle}; font-size: 11px)"},
    {R"(QLabel#activityEmpty)", R"(color: {muted}; font-size: 11px)"},
    {R"(QFrame#activityRow)", R"(background: {surface_alt}; border: none; border-radius: 7px)"},
    {R"(QLabel#activityTaskTitle)", R"(font-size: 10px; font-weight: 700; color: {ink})"},
    {R"(QLabel#activityStage)", R"(font-size: 10px; color: {brand})"},
    {R"(QLabel#activityMetadata)", R"(font-size: 10px; color: {muted})"},
    {R"(QFrame#bottomActionBar)", R"(background: transparent; border: none)"},
    {R"(QSplitter#workSplitter::handle)", R"(background: transparent)"},
    {R"(QLabel#footerBy, QLabel#footerWebsite, QLabel#footerContact, QLabel#footerTutorial)", R"(font-size: 12px)"},
    {R"(QLabel#footerBy, QLabel#footerContact)", R"(color: {subtle})"},
    {R"(QLabel#footerWebsite, QLabel#footerTutorial)", R"(color: #2563EB)"},
    {R"(QLabel#footerWebsite:hover, QLabel#footerContact:hover, QLabel#footerTutorial:hover)", R"(color: {brand})"},
    {R"(QLabel#privacyStatus)", R"(color: {subtle}; font-size: 10px)"},
    {R"(QLabel#workspaceNotice)", R"(color: {muted}; font-size: 11px)"},
    {R"(QLabel#workspaceNotice[role="success"])", R"(color: {success}; font-weight: 650)"},
    {R"(QLabel#workspaceNotice[role="warning"])", R"(color: {warning}; font-weight: 650)"},
    {R"(QLabel#workspaceNotice[role="error"])", R"(color: {error}; font-weight: 650)"},
    {R"(QScrollArea)", R"(border: none; background: transparent)"},
    {R"(QScrollArea > QWidget > QWidget)", R"(background: transparent)"},
    {R"(QScrollBar:vertical)", R"(background: transparent; width: 8px; margin: 2px)"},
    {R"(QScrollBar::handle:vertical)", R"(background: #CBD5E1; border-radius: 4px; min-height: 28px)"},
    {R"(QScrollBar::handle:vertical:hover)", R"(background: #94A3B8)"},
    {R"(QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical)", R"(height: 0)"},
    {R"(QDialog)", R"(background: {background})"},
    {R"(QLabel#privacyHint)", R"(color: {muted}; background: {surface_alt}; border-radius: 8px; padding: 8px 10px)"},
    {R"(QToolTip)", R"(color: {ink}; background: #FFFFFF; border: 1px solid {line}; padding: 6px)"},
  }};
  return RULES;
}

namespace {

// Fills every "{key}" place with its colour; a place naming no colour is a template fault.
std::string fill_places(std::string_view text) {
  // Works in one pass and never reads its own output again. For "color: {ink}" the braces are at 7
  // and 11, the key is the 3 characters from 8, the result is "color: #0F172A", and i becomes 12,
  // the length of the text, which ends the loop.
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t open = text.find('{', i);
    if (open == std::string_view::npos) {
      // Copies what follows the last place, or the whole text when it has none, as with "height:
      // 0".
      out.append(text.substr(i));
      break;
    }
    // The search starts at the opening brace, so a stray "}" before it is copied as ordinary text.
    // If a place lacks its own "}" but a later one has it, everything between counts as one key,
    // and the lookup fails instead of the check below.
    const std::size_t close = text.find('}', open);
    // std::out_of_range, which the lookup throws, derives from std::logic_error, so one handler
    // for the latter catches both kinds of template fault.
    if (close == std::string_view::npos) throw std::logic_error("unclosed colour place");
    out.append(text.substr(i, open - i));
    // Leaves out both braces: the key starts one past "{", and the extra 1 taken from the length
    // drops "}". An empty place "{}" looks up an empty key, which COLORS does not hold, and
    // throws.
    out.append(COLORS.value(text.substr(open + 1, close - open - 1)));
    i = close + 1;
  }
  return out;
}

// Writes each rule as a block with one indented declaration per line.
QString compose_stylesheet() {
  std::string sheet;
  for (const auto& rule : stylesheet_template()) {
    // Selectors are copied unchanged, so a "{key}" place works only in declarations. A selector
    // list with commas stays together as the head of one block.
    sheet.append(rule.selector);
    sheet.append(" {\n");
    // Filled before it is split, which is harmless because no colour text contains the "; " that
    // separates declarations.
    const std::string declarations = fill_places(rule.declarations);
    std::size_t start = 0;
    // Splits "color: #64748B; font-size: 10px" at 14, moves on to 16, then takes the rest up to
    // 31. The next start is 33, past the end, so the test has to be "less than" and not "unequal".
    while (start < declarations.size()) {
      std::size_t end = declarations.find("; ", start);
      // The last declaration has no separator after it. Without this line, npos + 2 would wrap
      // round to 1 and the loop would never end.
      if (end == std::string::npos) end = declarations.size();
      sheet.append("    ");
      // The third argument is a count and not an end position, hence the subtraction.
      sheet.append(declarations, start, end - start);
      // Puts back the semicolon that the split removed and supplies the one that the template
      // leaves off the last declaration. A template text that ended in ";" would get two.
      sheet.append(";\n");
      start = end + 2;
    }
    sheet.append("}\n");
  }
  return QString::fromUtf8(sheet.data(), static_cast<qsizetype>(sheet.size()));
}

}  // namespace

// Hands out a reference to the one shared string, so callers pay for the composition once.
const QString& app_stylesheet() {
  // A local static is built on the first call, and by one thread alone if several arrive together.
  // The header's APP_STYLESHEET makes such a call while globals are initialised, so a template
  // fault can end the program at that point, before any handler could catch it. The colours and
  // rules used here are compile-time constants, so that early call does not depend on the order of
  // initialisation.
  static const QString SHEET = compose_stylesheet();
  return SHEET;
}

}  // namespace velko::ui
