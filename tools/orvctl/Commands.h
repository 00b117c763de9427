// orvctl's subcommands, by group. Each group's function declares its subcommands on the tool, one
// function per subcommand in the group's file; a new subcommand is one more such function and
// one line in its group's list.
#pragma once

namespace orvctl {

class Tool;

void addAccountCommands(Tool& tool);  // info, accounts, create-account, remove-account, reset-anchor
void addReadCommands(Tool& tool);     // ls, tree, stat, get, thumbnail, changes
void addWriteCommands(Tool& tool);    // mkdir, put, overwrite, rename, mv, trash, rm, restore

}  // namespace orvctl
