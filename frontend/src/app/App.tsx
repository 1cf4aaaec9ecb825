// The root screen: it names the till, signs a user in (online, or offline with the PIN of the last
// sign-in), starts synchronisation and hands over to the till screen. It holds the page's start
// order too: the data folder is asked for first (its reply is not awaited; the native side finishes
// it before it handles the open), then the database object is made, which opens the file inside it.
import { useEffect, useReducer, useRef, useState } from "react";
import { NamingScreen, SignInScreen, WelcomeBackScreen } from "../features/sign-in";
import { TillScreen } from "./TillScreen";
import { UpdateBanner } from "../features/update/UpdateBanner";
import { DEMO_ACCOUNT } from "../lib/config";
import { getDatabase, type BridgeDatabase } from "../lib/db";
import { pageLog } from "../lib/log";
import { ensureAppDataDir } from "../lib/native";
import { loadOfflineSession } from "../lib/session/offlineSession";
import { getTerminalId, getTerminalName, setTerminalName } from "../lib/session/terminal";
import { checkForUpdate, type UpdateInfo } from "../lib/session/update";
import { runLogout, runSwitchStore, submitResume, submitSignIn } from "./flows";
import { activeStoreId, canSelectStore, chooseScreen, initialState, isBusy, reduce, type Action } from "./session";

type DatabaseState = "opening" | "ready" | "failed";

// Once per page, whatever React's strict mode does to effects. The start runs when App is first
// mounted, before any form can be sent or the till screen shown; those take the same object from it.
let database: BridgeDatabase | undefined;
let updateCheck: Promise<UpdateInfo | null> | undefined;

export function startPage(): BridgeDatabase {
  if (!database) {
    ensureAppDataDir().catch((error: unknown) => pageLog.error("ensureAppDataDir failed", error));
    database = getDatabase();
  }
  return database;
}

export function App() {
  // Read once, at the first render: the saved sign-in's age rule applies only here.
  const [terminalId] = useState(getTerminalId);
  const [state, dispatchToReact] = useReducer(reduce, undefined, () =>
    initialState({ terminalName: getTerminalName(), offered: loadOfflineSession(), demoAccount: DEMO_ACCOUNT }),
  );
  const [databaseState, setDatabaseState] = useState<DatabaseState>("opening");
  // The forms and call-backs act on the state as it is when they run, not as it was last drawn: a
  // second Enter before the next render already sees the form busy.
  const current = useRef(state);
  current.current = state;
  const dispatch = useRef((action: Action) => {
    current.current = reduce(current.current, action);
    dispatchToReact(action);
  }).current;

  useEffect(() => {
    let mounted = true;
    updateCheck ??= checkForUpdate();
    updateCheck.then((info) => mounted && dispatch({ type: "updateFound", info }));
    const db = startPage();
    const remove = db.registerListener({
      statusChanged: (status) => status.connected && dispatch({ type: "syncStatus", connected: true }),
    });
    db.init().then(
      () => mounted && setDatabaseState("ready"),
      () => mounted && setDatabaseState("failed"),
    );
    return () => {
      mounted = false;
      remove();
    };
  }, [dispatch]);

  const banner = <UpdateBanner info={state.update} />;
  const busy = isBusy(state);
  switch (chooseScreen(state)) {
    case "naming":
      return (
        <NamingScreen
          typedName={state.typedName}
          database={databaseState}
          onType={(value) => dispatch({ type: "field", field: "typedName", value })}
          onSubmit={() => {
            if (current.current.typedName.trim() !== "")
              dispatch({ type: "named", name: setTerminalName(current.current.typedName) });
          }}
        />
      );
    case "till":
      return (
        <TillScreen
          user={state.user!}
          terminalId={terminalId}
          terminalName={state.terminalName}
          onRenameTerminal={(name) => dispatch({ type: "named", name: setTerminalName(name) })}
          payloadToken={state.token!}
          onDisconnect={() => runLogout(startPage(), dispatch)}
          activeStoreId={activeStoreId(state)}
          canSelectStore={canSelectStore(state)}
          onSwitchStore={(storeId) => runSwitchStore(startPage(), current.current, dispatch, storeId)}
          switchingStore={state.switching}
          database={startPage()}
        />
      );
    case "welcome": {
      const saved = state.offered!.user;
      return (
        <WelcomeBackScreen
          who={saved.name ? saved.name : (saved.email ?? "")}
          pin={state.resumePin}
          busy={busy}
          error={state.resumeError}
          banner={banner}
          database={databaseState}
          onPin={(value) => dispatch({ type: "field", field: "resumePin", value })}
          onSubmit={() => void submitResume(startPage(), current.current, dispatch)}
          onDifferentAccount={() => dispatch({ type: "differentAccount" })}
        />
      );
    }
    case "sign-in":
      return (
        <SignInScreen
          mode={state.mode}
          values={{ phone: state.phone, pin: state.pin, email: state.email, password: state.password }}
          connection={state.connection}
          error={state.signInError}
          terminalName={state.terminalName ?? ""}
          terminalId={terminalId}
          banner={banner}
          database={databaseState}
          onMode={(mode) => dispatch({ type: "mode", mode })}
          onField={(field, value) => dispatch({ type: "field", field, value })}
          onSubmit={() => void submitSignIn(startPage(), current.current, dispatch)}
        />
      );
  }
}
