// torvane-config settings / account / address: changes to the tables, checked in
// full before the changed files are written.

#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "config/DataModInOut.h"
#include "config/TableSchemas.h"
#include "engine/scan/AccountFiles.h"
#include "engine/scan/SameMailbox.h"
#include "tools/config/ConfigTool.h"

namespace configtool {

namespace {

void ExpectArgs(const std::vector<std::string>& Args, std::size_t Count, const char* Form) {
  if (Args.size() != Count) throw EBadInput(std::string("Usage: torvane-config ") + Form);
}

// The tables a change command touched, and the id it handed out (printed once the
// tables are saved).
struct TChange {
  bool Accounts = false;
  bool Addresses = false;
  bool Settings = false;
  std::optional<std::int32_t> DeletedAccount = std::nullopt;  // its files go once the tables are saved
  std::optional<std::int32_t> NewId;
};

// Applies one change command to the loaded tables.
TChange Change(TDmInOut& M, const std::vector<std::string>& Args) {
  TChange Done;
  const std::string& What = Args[0];
  const std::string Verb = Args.size() > 1 ? Args[1] : "";
  if (What == "settings" && Verb == "set") {
    const auto List = ParseAssignments(Args, 2);
    M.dbSystem.First();
    M.dbSystem.Edit();   // on an empty table this creates the row with its defaults
    for (const auto& A : List) Assign(M.dbSystem, "settings", A);
    M.dbSystem.Post();
    Done.Settings = true;
  } else if (What == "account" && Verb == "add") {
    const auto List = ParseAssignments(Args, 2);
    M.dbAccounts.Append();
    for (const auto& A : List) Assign(M.dbAccounts, "accounts", A);
    M.dbAccounts.Post();
    Done = {.Accounts = true, .Settings = true, .NewId = M.dbAccounts.FieldByName("AccountID").AsInteger()};
  } else if (What == "account" && Verb == "set") {
    if (Args.size() < 3) throw EBadInput("Usage: torvane-config account set ID FIELD=VALUE...");
    const auto Id = ParseId(Args[2], "AccountID");
    const auto List = ParseAssignments(Args, 3);
    if (!Locate(M.dbAccounts, "AccountID", Id)) throw EBadInput("No account has AccountID " + std::to_string(Id));
    M.dbAccounts.Edit();
    for (const auto& A : List) Assign(M.dbAccounts, "accounts", A);
    M.dbAccounts.Post();
    Done.Accounts = true;
  } else if (What == "account" && Verb == "delete") {
    ExpectArgs(Args, 3, "account delete ID");
    const auto Id = ParseId(Args[2], "AccountID");
    if (!Locate(M.dbAccounts, "AccountID", Id)) throw EBadInput("No account has AccountID " + std::to_string(Id));
    M.dbAccounts.Delete();
    Done.Accounts = true;
    Done.DeletedAccount = Id;
  } else if (What == "address" && Verb == "add") {
    ExpectArgs(Args, 4, "address add ACCOUNTID EMAIL");
    const auto Id = ParseId(Args[2], "AccountID");
    if (!Locate(M.dbAccounts, "AccountID", Id)) throw EBadInput("No account has AccountID " + std::to_string(Id));
    if (Args[3].empty()) throw EBadInput("The address must not be empty");
    M.dbSendAddresses.Append();   // takes the AccountID of the account located above
    Assign(M.dbSendAddresses, "addresses", {"EmailAddress", Args[3]});
    M.dbSendAddresses.Post();
    Done = {.Addresses = true, .Settings = true, .NewId = M.dbSendAddresses.FieldByName("Key").AsInteger()};
  } else if (What == "address" && Verb == "delete") {
    ExpectArgs(Args, 3, "address delete KEY");
    const auto Key = ParseId(Args[2], "Key");
    if (!Locate(M.dbSendAddresses, "Key", Key)) throw EBadInput("No send-to address has Key " + std::to_string(Key));
    M.dbSendAddresses.Delete();
    Done.Addresses = true;
  } else {
    throw EBadInput("Unknown command '" + Printable(What + (Verb.empty() ? "" : " " + Verb)) +
                    "'; see torvane-config --help");
  }
  return Done;
}

// Writes the files of the tables a command changed (and any of the three that does
// not exist yet, as a scan needs all three), and no others, so a failure names the
// file of the change. The settings file goes first: it holds the id counters, and
// an id must be on disk as used before a row that carries it, so that a save
// failing half-way never hands the same id out twice.
void SaveChanged(TDmInOut& M, const TChange& Done) {
  const std::pair<TMemTable*, const char*> Order[] = {
      {&M.dbSystem, SettingsFileName}, {&M.dbAccounts, AccountsFileName}, {&M.dbSendAddresses, SendAddressesFileName}};
  for (const auto& [Table, Name] : Order) {
    const bool Changed = Table == &M.dbSystem ? Done.Settings : Table == &M.dbAccounts ? Done.Accounts : Done.Addresses;
    if (Changed || Missing(M.DataDir + Name)) Table->SaveToFile(M.DataDir + Name);
  }
}

}  // namespace

bool IsChangeCommand(const std::string& What) { return What == "settings" || What == "account" || What == "address"; }

int EditTables(TDmInOut& M, const std::vector<std::string>& Args) {
  M.dbSystem.First();
  const bool FreshSettings = M.dbSystem.IsEmpty();
  TChange Done = Change(M, Args);
  // A configuration begun here gets the schedule the desktop manager stores at
  // its first start.
  M.dbSystem.First();
  if (FreshSettings && !M.dbSystem.IsEmpty() && M.dbSystem.FieldByName("Schedule").IsNull()) {
    M.dbSystem.Edit();
    M.dbSystem.FieldByName("Schedule").SetAsInteger(5);
    M.dbSystem.Post();
    Done.Settings = true;
  }
  SaveChanged(M, Done);
  // The deleted account's own files (the sealed refresh token, the delivery ledger):
  // only once the account is gone from the saved table.
  if (Done.DeletedAccount)
    if (const std::string Failure = RemoveAccountFiles(M.DataDir, *Done.DeletedAccount); !Failure.empty())
      throw std::runtime_error(Failure);
  if (Done.NewId) std::cout << *Done.NewId << "\n";
  // Saved all the same: the scan reads such a mailbox once; the user decides which row goes.
  if (Done.Accounts)
    for (const TSameMailbox& Same : SameMailboxRows(M.dbAccounts))
      std::cerr << "torvane-config: warning: " << SameMailboxWarning(Same) << "\n";
  return ExitOk;
}

}  // namespace configtool
