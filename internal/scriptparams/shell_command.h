#pragma once
// The closed rule for where a script parameter may stand in a bash simple
// command, read one word at a time. A value reaches a command as data when
// it is a whole word of a command named by a literal word, unless that word
// stands where a program it knows reads code (a shell's command string or
// script, eval, the code options of python, node, perl and the like, awk's
// and sed's programs, what su, sg, ssh, watch, tmux and sudo -s hand to a
// shell, git -c, npx -c) or a variable's name or arithmetic. Inside a
// larger word a value is data only for the shell's own builtins and
// assignments, echo, printf's arguments after its format, cd, mkdir and
// test; any other program may read such text as code. What a command reads
// on its standard input is judged the same way: a value there reaches
// any program that does not run its input as a script, and text with a
// value inside reaches only cat, tee and the builtins.
//
// Pure values; thread-compatible.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::scriptparams {

// A word of a simple command as far as it matters here.
struct ShellWord {
  bool literal = false;     // no expansion in it: `text` is what the command sees (else empty)
  bool assignment = false;  // NAME=... or NAME+=...
  std::string text;
  std::string name;  // an assignment's variable
};

// The word whose text in the script is `raw`.
ShellWord ReadShellWord(std::string_view raw);

// Who reads a command's standard input in a way that matters for a value
// in it: `who` runs it as a script ("a shell", "xargs"), `other` is not
// known to read it as data ("mysql"); empty when no one does.
struct InputReaders {
  std::string who;
  std::string other;
};

// The script's functions by name, with what their bodies do with their
// standard input.
using FunctionInputs = std::map<std::string, InputReaders, std::less<>>;

// Where a word of a command may hold a value. Each text is a refusal that
// follows "cannot be quoted ", or "" where a value may stand.
struct WordVerdict {
  std::string whole;   // the value as the whole word
  std::string file;    // a process substitution: the file the word names
  std::string larger;  // the value inside a larger word
  // A whole '...' word that is a shell's script with this script's
  // environment: a reference may stay inside for that shell to expand.
  bool literal_ok = false;
  // A leading assignment: judged once the command's name is known.
  bool assignment = false;
  // An operand of [[ that an arithmetic comparison after it would evaluate.
  bool test_operand = false;
};

class SimpleCommand {
 public:
  // `functions` names the script's functions, `inputs` what they read (may
  // be null while that is not known yet); both outlive the command.
  SimpleCommand(const std::set<std::string, std::less<>>* functions, const FunctionInputs* inputs);
  ~SimpleCommand();
  SimpleCommand(SimpleCommand&&) noexcept;
  SimpleCommand& operator=(SimpleCommand&&) noexcept;

  // The verdict for `w` as the command's next word, which it then takes.
  WordVerdict Add(const ShellWord& w);

  bool Empty() const { return words_ == 0; }
  std::size_t Words() const { return words_; }
  // Who reads the command's standard input.
  InputReaders Input() const;
  // Refusal for a value in a leading assignment, now that every word is in.
  std::string AssignmentRefusal() const;
  // exec with no command: it moves the script's own input or output.
  bool MovesScript() const;
  // The function the command calls, "" when it calls none.
  const std::string& Function() const { return function_; }
  // The literal name of the command it runs, "" when there is none.
  const std::string& Name() const { return name_; }

  struct Program;  // what one program the words name does with later words

 private:
  std::optional<WordVerdict> wrapper_word(const ShellWord& w);
  WordVerdict name_word(const ShellWord& w);
  WordVerdict argument(const ShellWord& w);

  const std::set<std::string, std::less<>>* functions_;
  const FunctionInputs* inputs_;
  std::size_t words_ = 0;
  bool named_ = false;       // the command's name has been seen
  bool expansion_ = false;   // that name is not a literal word
  bool no_command_ = false;  // command -v: no command runs
  bool exec_ = false;        // the first word is exec
  bool leading_ = true;      // no word but assignments yet
  std::string name_, function_;
  std::string strips_;                   // a wrapper that drops the environment: "env -i"
  std::string xargs_;                    // xargs builds commands from its input
  std::string sticky_;                   // every later word is code: why
  std::unique_ptr<Program> wrapper_;     // reading a wrapper's options and operands
  std::unique_ptr<Program> program_;     // the command itself
  std::unique_ptr<Program> secondary_;   // a program named among its arguments
  std::unique_ptr<Program> find_;        // find, while its -exec command is read
  std::unique_ptr<SimpleCommand> eval_;  // the command eval runs
};

}  // namespace tavrin::scriptparams
