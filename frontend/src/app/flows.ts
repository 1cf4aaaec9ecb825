// The root screen's forms and the till screen's two call-backs: each runs its services and reports
// every step to the reducer.
import { failureMessage } from "../lib/failureMessage";
import {
  logout,
  resumeOffline,
  signInOnline,
  switchStore,
  type Credentials,
  type SessionDatabase,
} from "../lib/session/account";
import type { Id } from "../lib/types";
import { activeStoreId, isBusy, type Action, type SessionState } from "./session";

export type Dispatch = (action: Action) => void;

export async function submitSignIn(db: SessionDatabase, state: SessionState, dispatch: Dispatch): Promise<void> {
  if (isBusy(state)) return;
  const credentials: Credentials =
    state.mode === "pin"
      ? { mode: "pin", phone: state.phone, pin: state.pin }
      : { mode: "password", email: state.email, password: state.password };
  dispatch({ type: "signInSubmitted" });
  try {
    await signInOnline(db, credentials, (reply) =>
      dispatch({ type: "signInReplied", token: reply.payloadToken, user: reply.user ?? null }),
    );
  } catch (failure) {
    dispatch({ type: "signInFailed", message: failureMessage(failure) });
  }
}

export async function submitResume(db: SessionDatabase, state: SessionState, dispatch: Dispatch): Promise<void> {
  const session = state.offered;
  if (!session || isBusy(state)) return;
  dispatch({ type: "resumeSubmitted" });
  try {
    const resumed = await resumeOffline(db, session, state.resumePin, () =>
      dispatch({ type: "resumeAccepted", session }),
    );
    dispatch({ type: resumed ? "resumeConnected" : "resumeRejected" });
  } catch (failure) {
    dispatch({ type: "resumeFailed", message: failureMessage(failure) });
  }
}

// Rejects with the failure, which the till screen shows; the text also becomes the sign-in error.
export async function runSwitchStore(
  db: SessionDatabase,
  state: SessionState,
  dispatch: Dispatch,
  storeId: Id,
): Promise<void> {
  if (!state.token) return;
  dispatch({ type: "switchStarted" });
  try {
    await switchStore(db, state.token, activeStoreId(state), storeId);
    dispatch({ type: "switchDone", storeId });
  } catch (failure) {
    dispatch({ type: "switchFailed", message: failureMessage(failure) });
    throw failure;
  } finally {
    dispatch({ type: "switchEnded" });
  }
}

// A failed stop rejects and changes nothing: the till screen stays and shows the failure.
export async function runLogout(db: SessionDatabase, dispatch: Dispatch): Promise<void> {
  await logout(db);
  dispatch({ type: "loggedOut" });
}
