#pragma once
// The shell prelude of Agent configuration scripts: the same bytes in the
// desktop program and in the daemon, so both read the same journal and
// backups. `tavrin_write_config PATH` (new content on standard input) and
// `tavrin_backup_config PATH` note each file in "$TAVRIN_CONFIG_TRANSACTION/journal"
// (base64 of the path, a tab, 1 when it existed and was copied to
// "<line index>.bak", else 0) before it changes. A path that is a symbolic
// link gets a second line whose backup is a copy of the link itself (the
// content's line first, when the link leads to a regular file), so that
// rollback, going backwards, makes the link again and then puts the content
// back through it. tavrin_write_config names its temporary file
// ("<path>.tavrin-<transaction directory's name>-<line index>", the run's
// own) in "temporary" (base64 of the path, one a line) before it makes it
// (exclusively), so a rollback removes what a stopped write left beside
// the file wherever it stopped, and keeps a copy of what it wrote as
// "<line index>.new", so a recovery can tell the write's result from a
// later edit. The file runs twice: first as the
// process the program starts, which runs the same file again as its child
// (with TAVRIN_CONFIG_SCRIPT naming the transaction) and, once that child
// has ended however it ended (also after the program that started it died,
// by a kill, or past an EXIT trap of the script's own), notes what it left
// in each file it backed up without writing it through tavrin_write_config
// (a file it changed in place): a copy as "<line index>.left", or
// "<line index>.gone" when nothing is there. It waits out a terminate or
// hang-up signal (a logout sends both to every process of the user's)
// until the child has ended, and exits with the child's status; its own
// messages go nowhere (the program reading the script's output may be
// gone), and from the note on it and what it runs ignore those signals
// and a closed pipe, so that nothing but the kill signal cuts the note
// short. Only the child runs the script. No line end at the end: the script
// follows after one.

#include <string_view>

namespace tavrin::configscript {

inline constexpr std::string_view kPrelude =
    "set -eu\n"
    "umask 077\n"
    "tavrin_backup_config() {\n"
    "    tavrin_target=\"$1\"\n"
    "    case \"$tavrin_target\" in\n"
    "        /*) ;;\n"
    "        *) echo \"Configuration path must be absolute\" >&2; return 1 ;;\n"
    "    esac\n"
    "    if [ -d \"$tavrin_target\" ]; then\n"
    "        echo \"Configuration target is a directory\" >&2\n"
    "        return 1\n"
    "    fi\n"
    "    tavrin_journal=\"$TAVRIN_CONFIG_TRANSACTION/journal\"\n"
    "    tavrin_index=0\n"
    "    if [ -f \"$tavrin_journal\" ]; then\n"
    "        tavrin_index=$(wc -l < \"$tavrin_journal\" | tr -d ' ')\n"
    "    fi\n"
    "    tavrin_existed=0\n"
    "    if [ -f \"$tavrin_target\" ]; then\n"
    "        cp -p \"$tavrin_target\" \"$TAVRIN_CONFIG_TRANSACTION/$tavrin_index.bak\"\n"
    "        tavrin_existed=1\n"
    "    fi\n"
    "    if [ -L \"$tavrin_target\" ]; then\n"
    "        if [ \"$tavrin_existed\" = 1 ]; then\n"
    "            printf '%s\\t1\\n' \"$(printf '%s' \"$tavrin_target\" | base64 | tr -d "
    "'\\r\\n')\" "
    ">> \"$tavrin_journal\"\n"
    "            tavrin_index=$((tavrin_index + 1))\n"
    "        fi\n"
    "        cp -pPR \"$tavrin_target\" \"$TAVRIN_CONFIG_TRANSACTION/$tavrin_index.bak\"\n"
    "        tavrin_existed=1\n"
    "    fi\n"
    "    printf '%s\\t%s\\n' \"$(printf '%s' \"$tavrin_target\" | base64 | tr -d '\\r\\n')\" "
    "\"$tavrin_existed\" >> \"$tavrin_journal\"\n"
    "}\n"
    "tavrin_write_config() {\n"
    "    tavrin_backup_config \"$1\"\n"
    "    tavrin_temporary=\"$1.tavrin-${TAVRIN_CONFIG_TRANSACTION##*/}-$tavrin_index\"\n"
    "    printf '%s\\n' \"$(printf '%s' \"$tavrin_temporary\" | base64 | tr -d '\\r\\n')\" "
    ">> \"$TAVRIN_CONFIG_TRANSACTION/temporary\"\n"
    "    if ! (set -C; : > \"$tavrin_temporary\"); then\n"
    "        return 1\n"
    "    fi\n"
    "    if cat > \"$tavrin_temporary\" &&\n"
    "        cp \"$tavrin_temporary\" \"$TAVRIN_CONFIG_TRANSACTION/$tavrin_index.new\" &&\n"
    "        mv -f \"$tavrin_temporary\" \"$1\"; then\n"
    "        return 0\n"
    "    fi\n"
    "    rm -f \"$tavrin_temporary\"\n"
    "    return 1\n"
    "}\n"
    "tavrin_note_left() {\n"
    "    tavrin_line=0\n"
    "    if [ -f \"$TAVRIN_CONFIG_TRANSACTION/journal\" ]; then\n"
    "        while IFS= read -r tavrin_entry; do\n"
    "            tavrin_left=\"$TAVRIN_CONFIG_TRANSACTION/$tavrin_line\"\n"
    "            tavrin_path=\n"
    "            if [ ! -e \"$tavrin_left.new\" ]; then\n"
    "                tavrin_path=$(printf '%s' \"${tavrin_entry%%\t*}\" | base64 -d) || tavrin_path=\n"
    "            fi\n"
    "            if [ -z \"$tavrin_path\" ]; then\n"
    "                :\n"
    "            elif [ -e \"$tavrin_path\" ] || [ -L \"$tavrin_path\" ]; then\n"
    "                cp -pP \"$tavrin_path\" \"$tavrin_left.left\" 2>/dev/null || true\n"
    "            else\n"
    "                true 2>/dev/null > \"$tavrin_left.gone\" || true\n"
    "            fi\n"
    "            tavrin_line=$((tavrin_line + 1))\n"
    "        done < \"$TAVRIN_CONFIG_TRANSACTION/journal\"\n"
    "    fi\n"
    "}\n"
    "if [ \"${TAVRIN_CONFIG_SCRIPT:-}\" != \"$TAVRIN_CONFIG_TRANSACTION\" ]; then\n"
    "    trap : TERM HUP\n"
    "    exec 9>&2 2>/dev/null\n"
    "    tavrin_status=0\n"
    "    (\n"
    "        TAVRIN_CONFIG_SCRIPT=\"$TAVRIN_CONFIG_TRANSACTION\"\n"
    "        export TAVRIN_CONFIG_SCRIPT\n"
    "        exec /bin/sh \"$0\" 2>&9 9>&-\n"
    "    ) || tavrin_status=$?\n"
    "    exec 9>&-\n"
    "    trap '' TERM HUP PIPE\n"
    "    tavrin_note_left\n"
    "    exit \"$tavrin_status\"\n"
    "fi";

}  // namespace tavrin::configscript
