export { NamingScreen } from "./NamingScreen";
export { WelcomeBackScreen } from "./WelcomeBackScreen";
export { SignInScreen } from "./SignInScreen";
export type { SignInField, SignInMode } from "./SignInScreen";
