import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter, Route, Routes, useLocation } from "react-router-dom";
import { afterEach, describe, expect, it, vi } from "vitest";

import type { AccountApplication } from "../../app/account";
import { makeObserver } from "../../app/account/observer";
import { handOverLink } from "./AppSignedInScreen";
import { FirstShelf } from "./FirstShelf";
import { HomeScreen } from "./HomeScreen";
import { LoginScreen } from "./LoginScreen";
import { SignupScreen } from "./SignupScreen";
import { AccountContext } from "./useAccount";

afterEach(() => cleanup());

function fakeApp(overrides: Partial<Record<string, unknown>>): AccountApplication {
  const signedOut = makeObserver(() => ({ status: "signed-out" as const }), () => () => undefined);
  const profile = makeObserver(() => null, () => () => undefined);
  return {
    observeShelfListing: () => signedOut,
    observeAccountProfile: () => profile,
    providerSignInInApp: () => true,
    cancelProviderSignInInApp: () => undefined,
    takeReturnPath: () => null,
    holdsShelf: () => false,
    ...overrides,
  } as unknown as AccountApplication;
}

function Where() {
  const location = useLocation();
  return <output data-testid="where">{location.pathname + location.search}</output>;
}

function at(app: AccountApplication, path: string, element: JSX.Element) {
  return render(
    <AccountContext.Provider value={app}>
      <MemoryRouter initialEntries={[path]}>
        <Routes>
          <Route path="*" element={element} />
        </Routes>
        <Where />
      </MemoryRouter>
    </AccountContext.Provider>,
  );
}

describe("the sign-in screen", () => {
  it("shows a refusal word from the query once, then removes it from the location", async () => {
    at(fakeApp({}), "/login?signin=oauth_expired&keep=1", <LoginScreen />);
    await act(async () => undefined);
    expect(screen.getByRole("alert").textContent).toBe("Signing in took too long. Try again.");
    expect(screen.getByTestId("where").textContent).toBe("/login?keep=1");
  });

  it("ignores a second submit while the first is out", async () => {
    let release: (value: unknown) => void = () => undefined;
    const signIn = vi.fn(() => new Promise((resolve) => (release = resolve)));
    at(fakeApp({ signIn }), "/login", <LoginScreen />);
    fireEvent.change(screen.getByLabelText("Email"), { target: { value: "ann@example.test" } });
    fireEvent.change(screen.getByLabelText("Password"), { target: { value: "pw" } });
    const form = screen.getByRole("button", { name: "Sign in" }).closest("form") as HTMLFormElement;
    fireEvent.submit(form);
    fireEvent.submit(form);
    expect(signIn).toHaveBeenCalledTimes(1);
    await act(async () => release({ status: "refused", reason: "credentials" }));
    expect(screen.getByRole("alert").textContent).toBe("That email and password don’t match. Check them and try again.");
    expect((screen.getByLabelText("Password") as HTMLInputElement).value).toBe("");
  });

  it("a second-factor step that expired returns to the e-mail step with the expired words", async () => {
    const app = fakeApp({
      signIn: async () => ({ status: "second-factor", challenge: "c", expiresAt: null }),
      verifySecondFactor: async () => ({ status: "refused", code: "two_factor_expired", httpStatus: 401 }),
    });
    at(app, "/login", <LoginScreen />);
    fireEvent.change(screen.getByLabelText("Email"), { target: { value: "tom@example.test" } });
    fireEvent.change(screen.getByLabelText("Password"), { target: { value: "pw" } });
    await act(async () => fireEvent.submit(screen.getByRole("button", { name: "Sign in" }).closest("form") as HTMLFormElement));
    expect(screen.getByRole("heading").textContent).toBe("Two-factor authentication");
    fireEvent.change(screen.getByLabelText("Code"), { target: { value: "123456" } });
    await act(async () => fireEvent.submit(screen.getByRole("button", { name: "Verify and sign in" }).closest("form") as HTMLFormElement));
    expect(screen.getByRole("alert").textContent).toBe("Signing in took too long. Enter your password again.");
    expect(screen.getByLabelText("Password")).toBeTruthy();
  });
});

describe("the sign-up screen", () => {
  it("keeps only the digits of a typed mail code, at most six", async () => {
    at(fakeApp({ requestSignup: async () => ({ status: "sent" }) }), "/signup", <SignupScreen />);
    fireEvent.change(screen.getByLabelText("Email"), { target: { value: "new@example.test" } });
    await act(async () => fireEvent.submit(screen.getByRole("button", { name: "Continue with email" }).closest("form") as HTMLFormElement));
    const field = screen.getByLabelText("Code") as HTMLInputElement;
    fireEvent.change(field, { target: { value: "12 3-4a56789" } });
    expect(field.value).toBe("123456");
  });
});

describe("the first shelf", () => {
  it.each([
    ["Ann", "Ann's Shelf"],
    ["James", "James' Shelf"],
    ["", "My Shelf"],
  ])("%j makes %j and goes to its home", async (displayName, name) => {
    const createShelf = vi.fn(async () => ({ status: "done", shelfId: "0ABCDEFGHJKMN" }));
    const profile = makeObserver(() => ({ userId: "u", displayName, email: "" }), () => () => undefined);
    at(fakeApp({ createShelf, observeAccountProfile: () => profile }), "/welcome", <FirstShelf next="/" />);
    await act(async () => undefined);
    expect(createShelf).toHaveBeenCalledWith({ name });
    expect(screen.getByTestId("where").textContent).toBe("/s/0ABCDEFGHJKMN/folder/all-notes");
  });
});

describe("the hand-over landing", () => {
  it.each([
    ["#code=" + "a".repeat(43), "tesselgrove://signed-in#code=" + "a".repeat(43)],
    ["#code=" + "a".repeat(42), undefined],
    ["#error=oauth_cancelled", "tesselgrove://signed-in#error=oauth_cancelled"],
    ["#error=Bad-Word", undefined],
    ["", undefined],
  ])("%j hands over %j", (hash, link) => expect(handOverLink(hash)).toBe(link));
});

describe("home, signed in, when no shelf is found", () => {
  const still = <T,>(value: T) => makeObserver(() => value, () => () => undefined);
  const homeApp = (unopenable: number, sessionEnded = false) =>
    fakeApp({
      observeShelfListing: () => still({ status: "listed", userId: "cal", shelves: [], sessionEnded, unopenable }),
      observeRescued: () => still({ status: "available", entries: [] }),
      readHomeShelf: () => null,
      findHomeShelf: () => Promise.resolve({ status: "failed" }),
    });

  it.each([
    { unopenable: 0, says: "Your list of shelves did not load. The server or the connection failed." },
    { unopenable: 1, says: "1 shelf of your account is not shown: the server listed it with an id this app cannot open." },
    { unopenable: 3, says: "3 shelves of your account are not shown: the server listed them with ids this app cannot open." },
  ])("with $unopenable shelves it cannot open, says: $says", async ({ unopenable, says }) => {
    at(homeApp(unopenable), "/", <HomeScreen />);
    await act(async () => undefined);
    expect(screen.getByRole("alert").textContent).toBe(says);
    expect(screen.getByRole("button", { name: "Try again" })).toBeTruthy();
  });

  it("an ended session says so first", async () => {
    at(homeApp(1, true), "/", <HomeScreen />);
    await act(async () => undefined);
    expect(screen.getByRole("alert").textContent).toBe("You're signed out. Sign in again to open your shelves.");
  });
});
