/*
 * Turns one argument list into an exit code and the texts meant for standard output and standard
 * error. runCommand finds the command word in kCommands, parseOptions fills an Invocation under
 * that row's rules, and the row's function pointer does the work. Handlers index into the operands
 * without checking the count, so they may run only after parseOptions has succeeded. Most replies
 * pass through success or failure, which choose between JSON and plain text by call.json;
 * runValidate builds its report on an invalid package itself. The two handlers that write a file
 * take its write lock first.
 */
#include "tool/commands.h"

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <optional>
#include <string_view>

#include "tool/document.h"
#include "tool/failure.h"
#include "tool/render.h"
#include "tool/write_lock.h"
#include "tool/xml.h"

#ifndef VELLIX_LITE_VERSION
#error "the build defines VELLIX_LITE_VERSION"
#endif

namespace vlite {
namespace {

namespace json = boost::json;

// Bit flags, so that one unsigned can hold the set of options a command accepts. Each value must
// stay a separate power of two: create's kType | kForce | kJson is 4 + 2 + 1 = 7, which leaves out
// kProp.
enum Option : unsigned { kJson = 1, kForce = 2, kType = 4, kProp = 8 };

// One command line, split into the command's operands and its options.
struct Invocation {
  // A view into the caller's args[0], so the argument list must outlive the Invocation.
  std::string_view command;
  std::vector<std::string> operands;
  bool json = false;
  bool force = false;
  // Unset when --type was not given. A repeated --type overwrites the value, so the last one wins.
  std::optional<std::string> type;
  // Raw NAME=VALUE strings in command line order; parseOptions does not look inside them.
  std::vector<std::string> props;
};

// The message goes to standard error in both modes, and JSON mode repeats it on standard output.
// Callers pass it without a line feed, since one is added here.
CommandOutcome failure(const Invocation& call, int exitCode, const std::string& message) {
  CommandOutcome outcome{exitCode, "", message + "\n"};
  if (call.json) {
    outcome.out = json::serialize(json::object{{"ok", false}, {"error", message}}) + "\n";
  }
  return outcome;
}

// Uses either result or text, never both: plain mode drops the object and JSON mode drops the
// text. A caller whose text is costly to build can therefore pass an empty one in JSON mode.
CommandOutcome success(const Invocation& call, json::object result, std::string text) {
  if (!call.json) return {0, std::move(text), ""};
  json::object reply{{"ok", true}};
  // Taken by non-const reference so that values are moved, not copied. Since emplace keeps an
  // existing key, a member named "ok" in result could not replace the one set above.
  for (auto& member : result) reply.emplace(member.key(), std::move(member.value()));
  std::string out = json::serialize(reply);
  reply = {};  // a large page's copy goes before the line feed can grow the text
  out += '\n';
  return {0, std::move(out), ""};
}

CommandOutcome runCreate(const Invocation& call) {
  const std::string& file = call.operands[0];
  std::optional<DocType> type = typeOfPath(file);
  if (call.type) {
    const std::optional<DocType> named = parseType(*call.type);
    if (!named) {
      return failure(call, kExitUsage,
                     "unknown document type: " + *call.type + " (use docx, xlsx or pptx)");
    }
    if (type && *type != *named) {
      return failure(call, kExitUsage,
                     "--type " + *call.type + " does not match the extension of " + file);
    }
    // Changes something only when the extension told nothing; otherwise both are already equal.
    type = named;
  }
  if (!type) {
    return failure(call, kExitUsage,
                   "cannot tell the document type of " + file + "; use --type docx|xlsx|pptx");
  }
  // A forced create replaces the document: not in the middle of a change.
  auto lock = DocumentWriteLock::acquire(file);
  if (!lock) return failure(call, kExitFailed, lock.error().message);
  if (auto written = newPackage(*type).write(file, call.force); !written) {
    return failure(call, kExitFailed, written.error().message);
  }
  const std::string name(typeName(*type));
  return success(call, {{"file", file}, {"type", name}}, "created " + file + " (" + name + ")\n");
}

// The text of the new paragraph, from the --prop options.
nv::Result<std::string> paragraphText(const std::vector<std::string>& props) {
  // Each text property overwrites the one before, so the last wins, and a command without --prop
  // leaves this empty.
  std::string text;
  for (const std::string& prop : props) {
    // Splits at the first equals sign only, so "text=a=b" yields the name "text" and the value
    // "a=b".
    const std::size_t equals = prop.find('=');
    if (equals == std::string::npos) return fail("property must be NAME=VALUE: " + prop);
    const std::string_view name = std::string_view(prop).substr(0, equals);
    if (name != "text") {
      return fail("unknown property: " + std::string(name) + " (a paragraph takes text)");
    }
    text = prop.substr(equals + 1);
  }
  if (!isXmlText(text)) return fail("text must be UTF-8 without control characters");
  return text;
}

// Everything that can be judged from the command line is checked before the lock is taken, so a
// wrong parent, type or property exits with kExitUsage without opening the document. Later
// failures exit with kExitFailed.
CommandOutcome runAdd(const Invocation& call) {
  const std::string& file = call.operands[0];
  const std::string& parent = call.operands[1];
  if (parent != "/body") {
    return failure(call, kExitUsage,
                   "add: parent " + parent + " is not supported by this stand-in (use /body)");
  }
  if (!call.type) return failure(call, kExitUsage, "add: --type paragraph is required");
  if (*call.type != "paragraph") {
    return failure(
        call, kExitUsage,
        "add: element type " + *call.type + " is not supported by this stand-in (use paragraph)");
  }
  auto text = paragraphText(call.props);
  if (!text) return failure(call, kExitUsage, "add: " + text.error().message);

  // Locked before the read and held in a named local until the function returns, so that read,
  // change and write count as one step. With a lock around the write alone, two adds could start
  // from the same old content and the later write would lose the earlier paragraph.
  auto lock = DocumentWriteLock::acquire(file);
  if (!lock) return failure(call, kExitFailed, lock.error().message);
  auto document = openDocument(file);
  if (!document) return failure(call, kExitFailed, document.error().message);
  // An error here returns before the write, which leaves the file as it was.
  if (auto added = appendParagraph(*document, *text); !added) {
    return failure(call, kExitFailed, "add " + file + ": " + added.error().message);
  }
  // The file exists by now, since openDocument has read it, so true stands where runCreate passes
  // the user's --force.
  if (auto written = document->package.write(file, true); !written) {
    return failure(call, kExitFailed, written.error().message);
  }
  return success(call, {{"file", file}, {"added", "paragraph"}, {"parent", parent}},
                 "added a paragraph to " + file + "\n");
}

json::array sectionsJson(const std::vector<Section>& sections) {
  json::array out;
  for (const Section& section : sections) {
    json::array items;
    for (const Item& item : section.items) {
      json::object entry;
      // An item with label "B2" and text "7" becomes {"cell":"B2","text":"7"}; one without a label
      // has only "text".
      if (!item.label.empty()) entry["cell"] = item.label;
      entry["text"] = item.text;
      items.push_back(std::move(entry));
    }
    out.push_back(json::object{{"title", section.title}, {"items", std::move(items)}});
  }
  return out;
}

// Takes no write lock, since it only reads. The mode is parsed before the file is opened, so a
// misspelt mode is a usage error even if the file is missing too.
CommandOutcome runView(const Invocation& call) {
  const std::string& file = call.operands[0];
  // The view row in kCommands allows one or two operands, so the mode may be absent.
  const std::string modeName = call.operands.size() > 1 ? call.operands[1] : "text";
  const std::optional<ViewMode> mode = parseViewMode(modeName);
  if (!mode) {
    return failure(call, kExitUsage,
                   "unknown view mode: " + modeName + " (use text, outline or html)");
  }
  auto document = openDocument(file);
  if (!document) return failure(call, kExitFailed, document.error().message);
  auto sections = readContent(*document, file);
  if (!sections) return failure(call, kExitFailed, sections.error().message);

  // A large document's page is the biggest thing the tool makes, so it is
  // made once and never copied whole more than the JSON reply needs.
  json::object result{{"file", file}, {"type", typeName(document->type)}, {"view", modeName}};
  if (!call.json) {
    return success(call, std::move(result), renderView(*mode, file, document->type, *sections));
  }
  result["output"] = renderView(*mode, file, document->type, *sections);
  // Only the text view adds the structured sections; outline and html replies carry just the
  // rendered output.
  if (*mode == ViewMode::text) result["sections"] = sectionsJson(*sections);
  return success(call, std::move(result), "");
}

// Three results are possible: failure when the path is not a regular file, exit code 0 for a valid
// package, and kExitFailed with a list of findings otherwise.
CommandOutcome runValidate(const Invocation& call) {
  const std::string& file = call.operands[0];
  auto validation = validatePackage(file);
  if (!validation) return failure(call, kExitFailed, validation.error().message);
  // Empty only together with at least one problem, because validatePackage records one whenever it
  // cannot tell the type. The valid report below therefore has a type to show.
  const std::string type = validation->type ? std::string(typeName(*validation->type)) : "";
  if (validation->problems.empty()) {
    return success(
        call, {{"file", file}, {"type", type}, {"valid", true}, {"parts", validation->partCount}},
        "valid: " + file + " (" + type + ", " + std::to_string(validation->partCount) +
            " parts)\n");
  }
  // The problems are the command's findings, so they go to standard output
  // like a successful report; standard error gets the one-line verdict.
  CommandOutcome outcome{kExitFailed, "", file + " is not a valid package\n"};
  json::array problems;
  outcome.out = "invalid: " + file + "\n";
  for (const std::string& problem : validation->problems) {
    outcome.out += "  " + problem + "\n";
    problems.push_back(json::value(problem));
  }
  // Replaces the plain list built above, while the verdict on standard error stays.
  if (call.json) {
    json::object reply{
        {"ok", false}, {"file", file}, {"valid", false}, {"problems", std::move(problems)}};
    if (validation->type) reply["type"] = type;
    outcome.out = json::serialize(reply) + "\n";
  }
  return outcome;
}

// The help row accepts no options, so this is reached only in plain text mode.
CommandOutcome runHelp(const Invocation& call) { return success(call, {}, usageText()); }

// One row per command, read by runCommand for dispatch, by parseOptions for its rules and by
// usageText for the help.
struct CommandForm {
  std::string_view name;
  std::string_view usage;
  unsigned options;
  // Both bounds are inclusive. The minimum is what lets a handler index its operands, so raise it
  // before a handler reads a further required one.
  std::size_t minOperands;
  std::size_t maxOperands;
  CommandOutcome (*run)(const Invocation&);
};

// Keep the array size equal to the number of rows: too many rows fail to compile, but too few
// leave entries with an empty name and a null run pointer.
constexpr std::array<CommandForm, 5> kCommands{{
    {"create", "create FILE [--type docx|xlsx|pptx] [--force] [--json]", kType | kForce | kJson, 1,
     1, runCreate},
    {"add", "add FILE /body --type paragraph [--prop text=TEXT] [--json]", kType | kProp | kJson, 2,
     2, runAdd},
    {"view", "view FILE [text|outline|html] [--json]", kJson, 1, 2, runView},
    {"validate", "validate FILE [--json]", kJson, 1, 1, runValidate},
    {"help", "help", 0, 0, 0, runHelp},
}};

// The platform tool's other commands: known words, deliberately not built.
constexpr std::array<std::string_view, 15> kUnsupported{
    "add-part", "batch", "dump",    "get",     "import", "load_skill", "merge", "move",
    "query",    "raw",   "raw-set", "refresh", "remove", "set",        "swap"};

struct OptionSpec {
  std::string_view name;
  Option option;
  bool takesValue;
};
constexpr std::array<OptionSpec, 4> kOptions{{
    {"--json", kJson, false},
    {"--force", kForce, false},
    {"--type", kType, true},
    {"--prop", kProp, true},
}};

// Splits args[1...] into operands and options; options may come anywhere
// and take their value as the next argument or after "=".
nv::Result<void> parseOptions(const std::vector<std::string>& args, const CommandForm& form,
                              Invocation& call) {
  // Starts after the command word at index 0.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Only two dashes mark an option, so "-x" counts as an operand.
    if (!arg.starts_with("--")) {
      call.operands.push_back(arg);
      continue;
    }
    const std::size_t equals = arg.find('=');
    // Without an equals sign the length is npos and the whole argument is the name; "--type=docx"
    // gives "--type".
    const std::string_view name = std::string_view(arg).substr(0, equals);
    const auto option = std::find_if(kOptions.begin(), kOptions.end(),
                                     [&](const OptionSpec& o) { return o.name == name; });
    if (option == kOptions.end()) return fail("unknown option: " + std::string(name));
    // view accepts only kJson, so for --force the test is 1 & 2 = 0 and the option is refused.
    if ((form.options & option->option) == 0) {
      return fail(std::string(form.name) + " does not take " + std::string(name));
    }
    std::string value;
    if (option->takesValue && equals != std::string::npos) {
      value = arg.substr(equals + 1);
    } else if (option->takesValue) {
      // The next argument is taken as the value whatever it looks like. Advancing i also keeps the
      // loop from reading it again as an operand.
      if (++i == args.size()) return fail(std::string(name) + " needs a value");
      value = args[i];
    } else if (equals != std::string::npos) {
      return fail(std::string(name) + " takes no value");
    }
    switch (option->option) {
      case kJson:
        call.json = true;
        break;
      case kForce:
        call.force = true;
        break;
      case kType:
        call.type = value;
        break;
      case kProp:
        call.props.push_back(value);
        break;
    }
  }
  // Counted after the loop because operands and options may be mixed.
  if (call.operands.size() < form.minOperands || call.operands.size() > form.maxOperands) {
    return fail("usage: vellix-lite " + std::string(form.usage));
  }
  return {};
}

}  // namespace

std::string usageText() {
  std::string text = "vellix-lite " VELLIX_LITE_VERSION
                     ": a stand-in for the platform's document tool, for development and demos\n\n"
                     "usage:\n";
  for (const CommandForm& form : kCommands)
    text += "  vellix-lite " + std::string(form.usage) + "\n";
  text += "  vellix-lite mcp   (an MCP server on standard input and output)\n\nnot supported:";
  for (std::string_view name : kUnsupported) text += " " + std::string(name);
  return text + "\n";
}

CommandOutcome runCommand(const std::vector<std::string>& args) {
  Invocation call;
  // Looked up in the raw arguments before any parsing, so that even an unknown command or a bad
  // option is reported as JSON.
  call.json = std::find(args.begin(), args.end(), "--json") != args.end();
  if (args.empty()) return failure(call, kExitUsage, "no command given (try help)");
  call.command = args[0];
  // Tested before kCommands, so a word in both tables would be refused; a newly built command must
  // leave kUnsupported.
  if (std::find(kUnsupported.begin(), kUnsupported.end(), call.command) != kUnsupported.end()) {
    return failure(call, kExitUsage, args[0] + ": not supported by this stand-in");
  }
  const auto form = std::find_if(kCommands.begin(), kCommands.end(),
                                 [&](const CommandForm& s) { return s.name == call.command; });
  if (form == kCommands.end())
    return failure(call, kExitUsage, "unknown command: " + args[0] + " (try help)");
  if (auto parsed = parseOptions(args, *form, call); !parsed) {
    return failure(call, kExitUsage, parsed.error().message);
  }
  return form->run(call);
}

}  // namespace vlite
