export type Theme = "system" | "light" | "dark";

export const THEME_KEY = "theme";
export const THEME_COLOR_LIGHT = "#ffffff";
export const THEME_COLOR_DARK = "oklch(0.17 0.006 285.885)";

export function readTheme(stored: string | null): Theme {
  return stored === "light" || stored === "dark" || stored === "system" ? stored : "system";
}

/** The header button's cycle: system, light, dark, system. */
export function nextTheme(theme: Theme): Theme {
  return theme === "system" ? "light" : theme === "light" ? "dark" : "system";
}

export function isDark(theme: Theme, prefersDark: boolean): boolean {
  return theme === "dark" || (theme === "system" && prefersDark);
}

export function themeColor(dark: boolean): string {
  return dark ? THEME_COLOR_DARK : THEME_COLOR_LIGHT;
}
